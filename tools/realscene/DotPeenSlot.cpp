// Slot for dot-peened items: filled by the dot-peen scene model (relief, cone-shaped pits with
// shadows) when it is built into the generator.

#include "tools/realscene/Scene.h"

namespace realscene {

std::optional<GeneratedItem> dotPeenItem(int, std::uint64_t, cv::Size)
{
    return std::nullopt;
}

} // namespace realscene

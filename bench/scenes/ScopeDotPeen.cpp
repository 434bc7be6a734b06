// Dot-peened items come from the relief model of SceneGenerator (cone-shaped pits lit by a key
// light and the ring light): all three shapes in both polarities, one frame each.
// The field class strikes smaller, uneven dots beside engraving and a setting.

#include "bench/scenes/ScopeScene.h"

#include "bench/scenes/SceneGenerator.h"

#include <opencv2/imgproc.hpp>

#include <cstdio>

namespace scenegen::scope {

std::optional<GeneratedItem> dotPeenItem(SceneClass cls, int index, std::uint64_t seed,
                                         cv::Size frameSize)
{
    const auto shape = scenegen::Shape(index % 3);
    const auto polarity = scenegen::Polarity((index / 3) % 2);
    const scenegen::SceneItem scene =
        cls == SceneClass::DotPeenField
            ? scenegen::dotPeenFieldScene(unsigned(seed), index, shape, polarity, frameSize)
            : scenegen::dotPeenScene(unsigned(seed), index, shape, polarity, frameSize);
    if (scene.image.empty())
        return std::nullopt;
    GeneratedItem item;
    char id[64];
    std::snprintf(id, sizeof id, "%s_%03d", className(cls), index);
    item.id = id;
    item.cls = className(cls);
    item.expected = scene.expected;
    cv::Mat frame;
    cv::cvtColor(scene.image, frame, cv::COLOR_GRAY2BGR);
    item.frames.push_back(frame);
    item.corners = scene.corners;
    item.notes = scene.group;
    return item;
}

} // namespace scenegen::scope

/*
 * Keeps a process-wide atomic mask of the reading steps that are switched off, where a set bit
 * means off so that the initial zero leaves all of them on, and translates between steps and their
 * short names.
 */
#include "vision/ReadingSteps.h"

#include <array>
#include <atomic>

namespace {

// Indexed by the enumerator's value, so the order must follow ReadingStep and a new step needs its
// name at the same position.
constexpr std::array<const char *, static_cast<size_t>(ReadingStep::Count)> kNames = {
    "shaded", "halfscale",   "flattened", "brushed",  "squares", "blockwise",
    "refit",  "smallsymbol", "sighting",  "destreak", "corners"};

std::atomic<unsigned> offSteps{0};

unsigned bitOf(ReadingStep step)
{
    return 1u << static_cast<unsigned>(step);
}

} // namespace

const char *readingStepName(ReadingStep step)
{
    const auto index = static_cast<size_t>(step);
    return index < kNames.size() ? kNames[index] : nullptr;
}

bool readingStepFromName(std::string_view name, ReadingStep &step)
{
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            step = static_cast<ReadingStep>(i);
            return true;
        }
    }
    return false;
}

bool readingStepOn(ReadingStep step)
{
    return (offSteps.load(std::memory_order_relaxed) & bitOf(step)) == 0;
}

void setReadingStepOn(ReadingStep step, bool on)
{
    if (on)
        offSteps.fetch_and(~bitOf(step), std::memory_order_relaxed);
    else
        offSteps.fetch_or(bitOf(step), std::memory_order_relaxed);
}

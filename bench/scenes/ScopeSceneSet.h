#pragma once

// An evaluation set of microscope scenes: OUT/frames/*.jpg and OUT/items.jsonl, one line per
// item with "id", "class", "frames", "expected" (empty for negatives), "corners" (the symbol's
// outer corners in the first frame) and "notes" (what the scene holds). The same seed always
// gives the same set. For measuring only: never for training or tuning thresholds.

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace scenegen::scope {

struct ScopeSetOptions
{
    std::string directory;
    std::uint64_t seed = 2025;
    int items = 20;                   // per class
    std::vector<std::string> classes; // empty: all
    cv::Size frameSize{1920, 1080};
    int jobs = 1;
    bool contactSheet = false; // contact.png: first frame and symbol crop of every item
};

// Number of items written, or -1 when the set cannot be written.
int writeScopeSet(const ScopeSetOptions &options);

} // namespace scenegen::scope

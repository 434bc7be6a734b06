#pragma once

// What else lies in a microscope's field beside a small mark: engraved text, a struck hallmark,
// hairline scratches, a prong of the setting, the faceted edge of a stone. Both scene models
// draw the same layout, each with its own light: the relief model as relief, the laser model
// as surface texture.

#include <opencv2/core.hpp>

#include <cstdint>

namespace scenegen {

struct FieldLayout
{
    cv::Mat cut;           // CV_32F 0..1: cut into the metal (engraving, stamp, scratches)
    cv::Mat dome;          // CV_32F 0..1: height profile of a prong, 0 elsewhere
    cv::Mat stone;         // CV_32F 0..1: covered by a stone
    cv::Mat facet;         // CV_32F 0..1: brightness of the stone's facet seen there
    double domeRadius = 0; // px, 0 = no prong
};

// Distractors around a symbol centred at `symbol` that reaches `reach` px from its centre;
// none covers the symbol. The same seed gives the same layout.
FieldLayout fieldLayout(cv::Size frame, cv::Point2d symbol, double reach, std::uint64_t seed);

} // namespace scenegen

#pragma once

// A scene generator of its own for measuring the decode engine on frames it was not built on:
// physically motivated shading of a relief (key light, ring light with specular reflections),
// metal materials from polished to bead-blasted, dot-peened DataMatrix marks as cone-shaped pits.
// Seeded: the same seed and index always give the same frame. Never used for training or for
// tuning thresholds, only for measuring.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace scenegen {

enum class Shape
{
    Square14,
    Square16,
    Rect8x32
};

enum class Polarity
{
    DarkOnLight, // matte or brushed metal, pits darker than the ground
    LightOnDark  // polished metal in dark field, rough pit walls scatter the light
};

enum class NegativeKind
{
    None,
    TexturedMetal,   // bare brushed or grainy metal
    DotNoise,        // scattered pits, no lattice
    RingReflections, // strongly curved polished metal reflecting the ring light
    NonUinSymbol     // a valid DataMatrix whose text is not a UIN
};

struct SceneItem
{
    cv::Mat image;                    // CV_8UC1, frame size
    std::string expected;             // the UIN; empty for a negative
    std::string group;                // e.g. "14x14 dark", "negative dot noise"
    std::vector<cv::Point2f> corners; // symbol corners in the frame (empty for marks-free frames)
};

struct DotPeenSetOptions
{
    unsigned seed = 4242;
    int itemsPerClass = 8; // per shape and polarity
    int negativesPerKind = 4;
    cv::Size frameSize{1920, 1080};
};

// One dot-peen frame of the given class; deterministic in (seed, index).
SceneItem dotPeenScene(unsigned seed, int index, Shape shape, Polarity polarity,
                       cv::Size frameSize = {1920, 1080});

// A smaller, unevenly struck symbol in a wide field beside engraved text, a hallmark stamp,
// scratches, a prong or a stone; deterministic in (seed, index).
SceneItem dotPeenFieldScene(unsigned seed, int index, Shape shape, Polarity polarity,
                            cv::Size frameSize = {1920, 1080});

// One negative frame; deterministic in (seed, index).
SceneItem negativeScene(unsigned seed, int index, NegativeKind kind,
                        cv::Size frameSize = {1920, 1080});

// All shapes in both polarities, then the negatives.
std::vector<SceneItem> dotPeenSet(const DotPeenSetOptions &options);

} // namespace scenegen

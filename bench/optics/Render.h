#pragma once

// Renders a scene's frames: the metal and its marks on the object plane, mapped through the
// item's pose, lit by the ring light, then the microscope's optics and the camera's sensor.

#include "bench/optics/Scene.h"

#include <opencv2/core.hpp>

#include <vector>

namespace optics {

// 8-bit BGR frames, one per scene.frames; deterministic in the scene.
std::vector<cv::Mat> renderFrames(const Scene &scene);

} // namespace optics

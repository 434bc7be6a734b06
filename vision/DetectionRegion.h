#pragma once

#include <opencv2/core.hpp>

// Part of a grey image worth a second detection pass. With a bright surround (a lit field
// around a darker piece) it boxes the largest dark area and sets brightSurround; a large image
// without one is cut to its centre. brightSurround is always written.
cv::Rect selectDetectionRegion(const cv::Mat &gray, bool &brightSurround);

// Flattens illumination so dark modules land near 10 and the background near 245. Mode 0
// orients the kernels along the image's dominant gradients, any other mode uses horizontal
// kernels.
cv::Mat mergeModulesForDetection(const cv::Mat &gray, int mode);

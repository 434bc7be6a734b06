#pragma once

#include <opencv2/core.hpp>

// The image with its slow shading taken out and its local contrast brought to one scale: each
// pixel's difference from the Gaussian mean around it, over the local spread of that difference.
// A faint mark on polished metal sits on a reflection ramp many times its own contrast; here its
// modules stand out by the same amount on the ramp's dark and bright parts alike. CV_32F out,
// centred on 128 with about 40 grey levels per local spread, from CV_8UC1 or CV_32F in.
cv::Mat normaliseLocalContrast(const cv::Mat &gray, double sigma);

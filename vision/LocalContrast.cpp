/*
 * Blurs the image for a local mean, then blurs the squared difference from it for a local
 * variance, whose root divides that difference.
 */
#include "vision/LocalContrast.h"

#include <opencv2/imgproc.hpp>

namespace {
constexpr float kSpreadFloor = 2.0f; // grey levels: flat, noiseless areas stay flat
constexpr float kLevelsPerSpread = 40.0f;
constexpr float kMiddle = 128.0f;
} // namespace

cv::Mat normaliseLocalContrast(const cv::Mat &gray, double sigma)
{
    cv::Mat image;
    gray.convertTo(image, CV_32F);
    cv::Mat mean, difference, power, spread;
    cv::GaussianBlur(image, mean, cv::Size(), sigma);
    cv::subtract(image, mean, difference);
    cv::GaussianBlur(difference.mul(difference), power, cv::Size(), sigma);
    cv::sqrt(power, spread);
    // Keeps the divisor at 2 or more, so zero spread gives 0 / 2 and ends at 128.
    spread += kSpreadFloor;
    cv::Mat out;
    cv::divide(difference, spread, out, kLevelsPerSpread);
    out += kMiddle;
    return out;
}

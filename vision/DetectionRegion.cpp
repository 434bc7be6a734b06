/*
 * Picks the part of a grey frame to search again and evens out lighting before detection. The
 * region choice compares corner and centre brightness, then boxes the largest dark blob, cuts to
 * the centre or keeps the whole frame. The flattening estimates a light and a dark level around
 * each pixel and stretches the pixel between them. The two steps share no state, and their
 * constants assume grey levels of 0..255.
 */
#include "vision/DetectionRegion.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

// Gives no box when nothing dark survives the clean-up, or when the blob or its trimmed box is too
// small.
std::optional<cv::Rect> darkAreaBox(const cv::Mat &gray)
{
    const int width = gray.cols;
    const int height = gray.rows;
    cv::Mat mask;
    cv::threshold(gray, mask, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    // Opening comes first so that specks narrower than the 7 px kernel vanish before the wide
    // closing can join them to the blob.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(25, 25)));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    int best = -1;
    double bestArea = 0.0;
    for (int i = 0; i < static_cast<int>(contours.size()); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (best < 0 || area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    if (best < 0)
        return std::nullopt;
    const cv::Rect r = cv::boundingRect(contours[best]);
    if (r.width < 80 || r.height < 60)
        return std::nullopt;
    // Trims the blob's rim, but a side within 12 px of the frame moves out to the frame instead.
    // With r.x = 100 and r.width = 200 in a 640 px wide image, mx is 16 and the box runs from 116
    // to 284.
    const int mx = std::max(static_cast<int>(std::lround(0.08 * r.width)), 10);
    const int my = std::max(static_cast<int>(std::lround(0.14 * r.height)), 10);
    const int left = r.x > 12 ? r.x + mx : 0;
    const int right = r.x + r.width < width - 12 ? r.x + r.width - mx : width;
    const int top = r.y > 12 ? r.y + my : 0;
    const int bottom = r.y + r.height < height - 12 ? r.y + r.height - my : height;
    if (right - left < 64 || bottom - top < 48)
        return std::nullopt;
    return cv::Rect(cv::Point(left, top), cv::Point(right, bottom));
}

// The result is odd only while both bounds are odd, and GaussianBlur needs odd sizes. For 640 / 6
// = 106 the value becomes 107 and is cut to 55.
int oddClamped(int value, int low, int high)
{
    return std::clamp(value | 1, low, high);
}

} // namespace

cv::Rect selectDetectionRegion(const cv::Mat &gray, bool &brightSurround)
{
    brightSurround = false;
    const int width = gray.cols;
    const int height = gray.rows;
    const cv::Rect whole(0, 0, width, height);
    if (width < 96 || height < 96)
        return whole;

    const int b = std::max(std::min(width, height) / 10, 8);
    const double cornerMean =
        (cv::mean(gray(cv::Rect(0, 0, b, b)))[0] + cv::mean(gray(cv::Rect(width - b, 0, b, b)))[0] +
         cv::mean(gray(cv::Rect(0, height - b, b, b)))[0] +
         cv::mean(gray(cv::Rect(width - b, height - b, b, b)))[0]) /
        4.0;
    const double centreMean =
        cv::mean(gray(cv::Rect(width / 4, height / 4, width / 2, height / 2)))[0];

    // brightSurround stays true even when no box is found and the whole frame is returned.
    if (cornerMean > 95.0 && cornerMean > centreMean + 15.0) {
        brightSurround = true;
        return darkAreaBox(gray).value_or(whole);
    }
    if (width > 600 || height > 600) {
        const int w = static_cast<int>(std::lround(0.7 * width));
        const int h = static_cast<int>(std::lround(0.7 * height));
        return cv::Rect((width - w) / 2, (height - h) / 2, w, h);
    }
    return whole;
}

cv::Mat mergeModulesForDetection(const cv::Mat &gray, int mode)
{
    if (gray.empty() || gray.rows < 16 || gray.cols < 16)
        return gray.clone();

    bool horizontal = true;
    if (mode == 0) {
        cv::Mat gx;
        cv::Mat gy;
        cv::Sobel(gray, gx, CV_32F, 1, 0, 3);
        cv::Sobel(gray, gy, CV_32F, 0, 1, 3);
        horizontal = cv::mean(cv::abs(gy))[0] >= 0.75 * cv::mean(cv::abs(gx))[0];
    }
    const int length = horizontal ? gray.cols : gray.rows;
    const int a = oddClamped(length / 6, 21, 55);
    const int e = oddClamped(length / 4, 31, 75);
    const int g = oddClamped(length / 8, 17, 35);
    auto along = [horizontal](int longSide, int shortSide) {
        return horizontal ? cv::Size(longSide, shortSide) : cv::Size(shortSide, longSide);
    };

    cv::Mat closed;
    // A grey closing lifts dark detail narrower than the kernel to the level around it, which
    // leaves the local light level.
    cv::morphologyEx(gray, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, along(a, 11)));
    cv::Mat background;
    closed.convertTo(background, CV_32F);
    cv::GaussianBlur(background, background, along(g, 3), 0);

    cv::Mat median;
    // Without the median, the erosion would spread a lone dark pixel over the whole kernel and
    // pull the dark level down.
    cv::medianBlur(gray, median, 3);
    cv::Mat eroded;
    cv::erode(median, eroded, cv::getStructuringElement(cv::MORPH_RECT, along(e, 3)));
    cv::Mat floorLevel;
    eroded.convertTo(floorLevel, CV_32F);
    cv::GaussianBlur(floorLevel, floorLevel, along(g, 3), 0);

    cv::Mat out(gray.size(), CV_8UC1);
    for (int y = 0; y < gray.rows; ++y) {
        const uchar *in = gray.ptr<uchar>(y);
        const float *bg = background.ptr<float>(y);
        const float *fl = floorLevel.ptr<float>(y);
        uchar *dst = out.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            const float v = static_cast<float>(in[x]);
            // With bg 200 and fl 100, v = 150 gives 127.5, stored as 127. The minimum of 18
            // prevents division by zero and keeps faint contrast faint: bg 100 and fl 94 turn v =
            // 94 into 166, not 10.
            const float value = 245.0f - 235.0f * (bg[x] - v) / std::max(18.0f, bg[x] - fl[x]);
            dst[x] = static_cast<uchar>(std::clamp(value, 0.0f, 255.0f));
        }
    }
    return out;
}

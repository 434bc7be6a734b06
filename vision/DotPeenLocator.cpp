/*
 * Finds symbol-shaped regions in a grey or BGR image and cuts a rectified patch from each.
 * Gradient energy is closed into blobs, the blobs' outer contours are filtered by area and by the
 * shape of their tightest rotated box, and the ordered box corners drive a perspective warp to 10
 * px per module. When two outlines or fewer pass, the dot-lattice search gets the same grey image
 * and result list, so both sources end up in one vector. The shorter overloads forward to the one
 * that takes a stop callback.
 */
#include "vision/DotPeenLocator.h"

#include "vision/DotLattice.h"
#include "vision/ReusedBuffers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

double distance(const cv::Point2f &a, const cv::Point2f &b)
{
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    return std::sqrt(double(dx) * dx + double(dy) * dy);
}

// Gradient energy closed into solid blobs and thresholded against the image's own level. The
// mask lives in this thread's buffers: it holds until the next call on the same thread.
cv::Mat textureMask(const cv::Mat &grey, int sobelKernel)
{
    ReusedBuffers<struct TextureMaskBuffers, 5> buffers(grey.total());
    cv::Mat &dx = buffers[0];
    cv::Mat &dy = buffers[1];
    cv::Mat &gradient = buffers[2];
    cv::Mat &closed = buffers[3];
    cv::Mat &binary = buffers[4];
    cv::Sobel(grey, dx, CV_16S, 1, 0, sobelKernel, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(grey, dy, CV_16S, 0, 1, sobelKernel, 1.0, 0.0, cv::BORDER_DEFAULT);
    // |dx| + |dy| in 16 bits (at most 2 x 12240 for 8-bit input with a 5x5 aperture).
    cv::absdiff(dx, cv::Scalar::all(0), dx);
    cv::absdiff(dy, cv::Scalar::all(0), dy);
    // The sum, at most 24480, still fits a signed 16-bit pixel; the conversion after it saturates
    // at 255, so edges stronger than that all count alike.
    cv::add(dx, dy, dx);
    cv::convertScaleAbs(dx, gradient, 1.0, 0.0);

    cv::morphologyEx(gradient, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1),
                     1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    // This wide closing joins neighbouring dots, so that a symbol can come out as one contour
    // instead of one per dot.
    cv::morphologyEx(closed, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15)),
                     cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

    // A mean of 100 gives 121; with a mean of 8 the formula alone would give 6, and the floor of
    // 10 keeps faint texture out of the mask.
    const double t = std::max(1.25 * cv::mean(closed)[0] - 4.0, 10.0);
    cv::threshold(closed, binary, t, 255, cv::THRESH_BINARY);
    return binary;
}

} // namespace

void orderQuadCorners(const cv::Point2f in[4], cv::Point2f out[4])
{
    // Sorting a copy by y puts the upper pair in p[0] and p[1], and lets `in` and `out` be the
    // same array.
    std::array<cv::Point2f, 4> p{in[0], in[1], in[2], in[3]};
    std::stable_sort(p.begin(), p.end(),
                     [](const cv::Point2f &a, const cv::Point2f &b) { return a.y < b.y; });
    // Within a pair, the strictly smaller x is the left one; on equal x the second is left.
    const bool topFirstLeft = p[0].x < p[1].x;
    const bool bottomFirstLeft = p[2].x < p[3].x;
    out[0] = topFirstLeft ? p[0] : p[1];
    out[1] = topFirstLeft ? p[1] : p[0];
    out[3] = bottomFirstLeft ? p[2] : p[3];
    out[2] = bottomFirstLeft ? p[3] : p[2];
}

std::vector<DotPeenCandidate> locateDotPeenCandidates(const cv::Mat &image,
                                                      const DotPeenLocatorParams &params)
{
    return locateDotPeenCandidates(image, params, {});
}

std::vector<DotPeenCandidate> locateDotPeenCandidates(const cv::Mat &image,
                                                      const DotPeenLocatorParams &params,
                                                      const std::function<bool()> &stop)
{
    std::vector<DotPeenCandidate> result;
    if (image.empty() || image.cols < 30 || image.rows < 30)
        return result;

    cv::Mat grey;
    if (image.channels() > 1)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(textureMask(grey, params.sobelKernel), contours, cv::RETR_EXTERNAL,
                     cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    for (const std::vector<cv::Point> &contour : contours) {
        const double area = cv::contourArea(contour, false);
        if (area < params.contourAreaMin || area > params.contourAreaMax)
            continue;
        const cv::RotatedRect box = cv::minAreaRect(contour);
        const float longSide = std::max(box.size.width, box.size.height);
        const float shortSide = std::min(box.size.width, box.size.height);
        // A degenerate box would divide by zero in the aspect below.
        if (longSide <= 0)
            continue;
        const double boxArea = double(box.size.width) * double(box.size.height);
        const double aspect = double(shortSide / longSide);
        // With the default limits, aspects between 0.46 and 0.5 fit neither class; should custom
        // limits overlap, the rectangular branch below wins.
        const bool square = params.boxAreaMin <= boxArea && boxArea <= params.boxAreaMax &&
                            params.aspectMin <= aspect && aspect <= params.aspectMax;
        const bool rectangular = params.rectAreaMin <= boxArea && boxArea <= params.rectAreaMax &&
                                 params.rectAspectMin <= aspect && aspect <= params.rectAspectMax;
        if (!square && !rectangular)
            continue;

        DotPeenCandidate candidate;
        cv::Point2f points[4];
        box.points(points);
        orderQuadCorners(points, candidate.corners);

        int width = 140, height = 140;
        if (rectangular) {
            candidate.shape = 2;
            const double top = distance(candidate.corners[0], candidate.corners[1]);
            const double left = distance(candidate.corners[0], candidate.corners[3]);
            // The 32-module side goes along the longer edge: 32 x 10 = 320 px by 8 x 10 = 80 px.
            width = top >= left ? 320 : 80;
            height = top >= left ? 80 : 320;
        } else if (boxArea > 35000) {
            // The size is judged from the box area alone: 180 x 180 = 32400 stays 14x14, while 190
            // x 190 = 36100 is taken as 16x16.
            candidate.shape = 1;
            width = height = 160;
        } else {
            candidate.shape = 0;
        }

        // Same order as the ordered corners, clockwise from top-left; a mismatch would turn or
        // mirror the patch.
        const cv::Point2f target[4] = {
            {0, 0}, {float(width), 0}, {float(width), float(height)}, {0, float(height)}};
        const cv::Mat M = cv::getPerspectiveTransform(candidate.corners, target, cv::DECOMP_LU);
        cv::warpPerspective(grey, candidate.patch, M, cv::Size(width, height), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(0));
        candidate.area = area;
        candidate.aspect = aspect;
        result.push_back(std::move(candidate));
    }

    // An empty `stop` must be tested before it is called, since calling an empty std::function
    // throws.
    if (result.size() <= 2 && !(stop && stop()))
        searchDotLattice(grey, params, result, stop);
    return result;
}

std::vector<DotPeenCandidate> findDotPeenCandidates(const cv::Mat &gray)
{
    return locateDotPeenCandidates(gray, DotPeenLocatorParams{});
}

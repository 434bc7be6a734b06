/*
 * Finds a symbol in a grey image by gathering small dark, corner-rich structures into one cluster
 * and fitting shapes to its points. Both entry points start from findCluster; one goes on to a
 * single 8x32 fit, the other also offers the cluster's outline and maps its quads back to full
 * size. The 8x32 path turns the image level with the cluster's main axis, boxes the dark pixels
 * there and passes box and rotation to the template fit. Points and image must be turned by the
 * same matrix, or the box misses the symbol. Nothing is kept between calls.
 */
#include "vision/ClassicalLocator.h"

#include "vision/DetectionRegion.h"
#include "vision/ReducedImage.h"
#include "vision/SymbolImage.h"
#include "vision/TemplateFit.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

struct Cluster
{
    std::vector<cv::Point2f> points;
};

// Declared ahead because classicalFallbackLocator calls it above its definition.
bool fitLongSymbol(const cv::Mat &gray, const Cluster &cluster, int patchSize, cv::Mat &patch,
                   cv::Point2f quad[4], float &score);

// Steps from the black-hat corner response to the points of the strongest qualifying cluster.
bool findCluster(const cv::Mat &gray, const cv::Mat &glareMask, Cluster &cluster)
{
    // Black-hat is the closing minus the image: it lifts dark details narrower than about 11
    // pixels and leaves broad dark areas near zero. The smaller eigenvalue is then large only
    // where such details have edges in two directions, which a plain line lacks.
    cv::Mat blackHat;
    cv::morphologyEx(gray, blackHat, cv::MORPH_BLACKHAT,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(11, 11)));
    cv::Mat response;
    cv::cornerMinEigenVal(blackHat, response, 5, 3, cv::BORDER_DEFAULT);

    // The black-hat and eigenvalue windows leave artefacts in an 8-pixel frame.
    const int b = std::min(std::min(gray.rows, gray.cols) / 6, 8);
    response.rowRange(0, b).setTo(0);
    response.rowRange(gray.rows - b, gray.rows).setTo(0);
    response.colRange(0, b).setTo(0);
    response.colRange(gray.cols - b, gray.cols).setTo(0);
    // A mask of another size is ignored, not treated as an error.
    if (!glareMask.empty() && glareMask.size() == gray.size())
        response.setTo(0, glareMask);

    double maxResponse = 0.0;
    cv::minMaxLoc(response, nullptr, &maxResponse);
    if (maxResponse <= 0.0001)
        return false;

    // The bar follows the strongest corner, so it adapts to contrast: a peak of 0.05 asks for
    // 0.004. The separate floor of 17 grey levels drops corners that are barely darker than their
    // surroundings.
    const float threshold = static_cast<float>(maxResponse * 0.08);
    cv::Mat candidates = cv::Mat::zeros(gray.size(), CV_8UC1);
    for (int y = 0; y < gray.rows; ++y) {
        const float *r = response.ptr<float>(y);
        const uchar *bh = blackHat.ptr<uchar>(y);
        uchar *c = candidates.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (r[x] >= threshold && bh[x] > 17)
                c[x] = 255;
        }
    }

    cv::Mat dilated;
    // The ellipse reaches 13 pixels to each side, so points up to 27 pixels apart in a row join
    // one component. The dilated image serves only for labelling; the points are still read from
    // candidates.
    cv::dilate(candidates, dilated, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(27, 27)));
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(dilated, labels, stats, centroids, 8, CV_32S);
    if (n <= 1)
        return false;

    // Weights add up the response of the undilated points, so a dense group of strong corners
    // beats a sprawling weak one.
    std::vector<double> weight(n, 0.0);
    for (int y = 0; y < gray.rows; ++y) {
        const uchar *c = candidates.ptr<uchar>(y);
        const int *l = labels.ptr<int>(y);
        const float *r = response.ptr<float>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (c[x] && l[x] >= 1 && l[x] < n)
                weight[l[x]] += r[x];
        }
    }
    int chosen = 0;
    double bestWeight = 0.0;
    for (int label = 1; label < n; ++label) {
        // These sizes include the dilation, which adds 26 pixels away from the border: the 48
        // asked of the longer side means points spanning about 22.
        const int w = stats.at<int>(label, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
        if (std::max(w, h) >= 48 && std::min(w, h) >= 16 && weight[label] > bestWeight) {
            chosen = label;
            bestWeight = weight[label];
        }
    }
    if (chosen == 0)
        return false;

    cluster.points.reserve(512);
    for (int y = 0; y < gray.rows; ++y) {
        const uchar *c = candidates.ptr<uchar>(y);
        const int *l = labels.ptr<int>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (c[x] && l[x] == chosen)
                cluster.points.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    return cluster.points.size() >= 25;
}

// Rotation about the centroid that brings the points' main axis level, taken from their second
// moments. Points along a 45 degree diagonal have sxx equal to syy and a positive sxy, which gives
// half of 90 degrees. The list must not be empty, since the centroid divides by its size. An axis
// has no direction, so the symbol may end up upside down.
cv::Mat deskewRotation(const std::vector<cv::Point2f> &points)
{
    double cx = 0.0;
    double cy = 0.0;
    for (const auto &p : points) {
        cx += p.x;
        cy += p.y;
    }
    cx /= static_cast<double>(points.size());
    cy /= static_cast<double>(points.size());
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (const auto &p : points) {
        const double dx = p.x - cx;
        const double dy = p.y - cy;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy) * 57.29577951308232;
    return cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)),
                                   angle, 1.0);
}

// The dark-pixel box of the deskewed cluster in the merged image, or false.
bool symbolBox(const cv::Mat &merged, const std::vector<cv::Point2f> &points, const cv::Mat &rot,
               TemplateBox &box)
{
    const int rows = merged.rows;
    const int cols = merged.cols;
    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(points.size());
    ys.reserve(points.size());
    const double *r0 = rot.ptr<double>(0);
    const double *r1 = rot.ptr<double>(1);
    // warpAffine takes this same forward matrix, so the products are the points' places in the
    // deskewed image.
    for (const auto &p : points) {
        xs.push_back(static_cast<float>(r0[0] * p.x + r0[1] * p.y + r0[2]));
        ys.push_back(static_cast<float>(r1[0] * p.x + r1[1] * p.y + r1[2]));
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());

    // Percentiles let a few stray corners drop out before the window is widened. The right and
    // lower limits are exclusive. The vertical margin is 11 % of the width but at least 8, so a
    // width of 100 gives 11.
    const int x0 = std::max(static_cast<int>(std::floor(percentileBounds(xs, 1))) - 5, 0);
    const int x1 = std::min(static_cast<int>(std::ceil(percentileBounds(xs, 99))) + 6, cols);
    const int width = x1 - x0;
    const int margin =
        std::max(static_cast<int>(std::round(static_cast<float>(std::max(width, 48)) * 0.11f)), 8);
    const int y0 = std::max(static_cast<int>(std::floor(percentileBounds(ys, 2))) - margin, 0);
    const int y1 =
        std::min(static_cast<int>(std::ceil(percentileBounds(ys, 98))) + 2 + margin, rows);
    if (width < 40 || y1 - y0 < 14)
        return false;

    // The corners only set the search window; the box itself comes from the pixels darker than 160
    // inside it, trimmed by percentiles again.
    std::vector<float> dx;
    std::vector<float> dy;
    dx.reserve(1024);
    dy.reserve(1024);
    for (int y = y0; y < y1; ++y) {
        const uchar *row = merged.ptr<uchar>(y);
        for (int x = x0; x < x1; ++x) {
            if (row[x] < 160) {
                dx.push_back(static_cast<float>(x - x0));
                dy.push_back(static_cast<float>(y - y0));
            }
        }
    }
    if (dx.size() < 30)
        return false;
    std::sort(dx.begin(), dx.end());
    std::sort(dy.begin(), dy.end());
    box.left = percentileBounds(dx, 1) + static_cast<float>(x0);
    // Percentiles here are pixel indices, so the added 1 puts the side past the last pixel:
    // columns 10 to 57 give a width of 48.
    box.right = percentileBounds(dx, 99) + static_cast<float>(x0) + 1.0f;
    box.top = percentileBounds(dy, 2) + static_cast<float>(y0);
    box.bottom = percentileBounds(dy, 98) + static_cast<float>(y0) + 1.0f;
    const float boxWidth = box.right - box.left;
    const float boxHeight = box.bottom - box.top;
    // Only clearly long shapes pass: at the smallest width of 48 the height must stay just under
    // 31.
    return boxWidth >= 48.0f && boxHeight >= 12.0f && boxHeight * 1.55f <= boxWidth;
}

} // namespace

float percentileBounds(const std::vector<float> &sorted, double percent)
{
    if (sorted.empty())
        return 0.0f;
    const size_t n = sorted.size();
    if (n == 1)
        return sorted.front();
    // The rank may fall between two elements: for 10, 20, 30, 40 and 50 percent it is 1.5, which
    // gives 25. At 100 percent the upper neighbour is held at the last element.
    const double position = std::clamp(percent, 0.0, 100.0) * 0.01 * static_cast<double>(n - 1);
    const size_t i = static_cast<size_t>(std::floor(position));
    const double f = position - static_cast<double>(i);
    return static_cast<float>(sorted[i] * (1.0 - f) + sorted[std::min(i + 1, n - 1)] * f);
}

bool classicalFallbackLocator(const cv::Mat &gray, const cv::Mat &glareMask, int patchSize,
                              cv::Mat &patch, cv::Point2f quad[4], float &score)
{
    score = 0.0f;
    if (gray.empty() || gray.type() != CV_8UC1 || gray.cols < 64 || gray.rows < 48)
        return false;

    Cluster cluster;
    if (!findCluster(gray, glareMask, cluster))
        return false;
    return fitLongSymbol(gray, cluster, patchSize, patch, quad, score);
}

namespace {

bool fitLongSymbol(const cv::Mat &gray, const Cluster &cluster, int patchSize, cv::Mat &patch,
                   cv::Point2f quad[4], float &score)
{
    const cv::Mat rot = deskewRotation(cluster.points);
    cv::Mat deskewed;
    // Replicating the border matters: a black fill would put dark wedges in the turned image's
    // corners. The size stays that of the input, so whatever turns out of the frame is lost.
    cv::warpAffine(gray, deskewed, rot, gray.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE,
                   cv::Scalar(0));
    const cv::Mat merged = mergeModulesForDetection(deskewed, 1);

    TemplateBox box;
    if (!symbolBox(merged, cluster.points, rot, box))
        return false;
    if (!fitRectangularTemplate(merged, box, rot, patchSize, patch, quad, score))
        return false;
    return isConvexQuad(quad);
}

} // namespace

namespace {

// The hull of the module corners is the symbol's outline, at a slant too: its four-point
// simplification, or the tightest rectangle where it will not simplify to four.
bool outlineOf(const Cluster &cluster, cv::Point2f corners[4])
{
    std::vector<cv::Point2f> hull;
    cv::convexHull(cluster.points, hull);
    std::vector<cv::Point2f> polygon;
    const double perimeter = cv::arcLength(hull, true);
    // The tolerance grows until at most four corners remain. A hull that jumps from five corners
    // to three never has four, and then the rectangle stands in.
    for (const double share : {0.02, 0.04, 0.06, 0.08}) {
        cv::approxPolyDP(hull, polygon, share * perimeter, true);
        if (polygon.size() <= 4)
            break;
    }
    if (polygon.size() == 4)
        std::copy(polygon.begin(), polygon.end(), corners);
    else
        cv::minAreaRect(hull).points(corners);
    return isConvexQuad(corners);
}

} // namespace

int locateSymbolsReduced(const cv::Mat &gray, double factor, cv::Point2f quads[2][4])
{
    // Written as a negation so that a NaN factor is refused too.
    if (gray.empty() || gray.type() != CV_8UC1 || !(factor >= 1.0))
        return 0;
    cv::Mat scaled = gray;
    if (factor > 1.0)
        cv::resize(gray, scaled, cv::Size(), 1.0 / factor, 1.0 / factor, cv::INTER_AREA);
    if (scaled.cols < 64 || scaled.rows < 48)
        return 0;
    Cluster cluster;
    if (!findCluster(scaled, cv::Mat(), cluster))
        return 0;
    int count = 0;
    // The count moves on only after a success, so a refused outline is overwritten by the 8x32
    // fit. Entries at or beyond the returned count may hold leftovers.
    if (outlineOf(cluster, quads[count]))
        ++count;
    // Patch and score are by-products the fit requires; only the quad is kept.
    cv::Mat patch;
    float score = 0.0f;
    if (fitLongSymbol(scaled, cluster, 32, patch, quads[count], score))
        ++count;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j)
            quads[i][j] = enlargedPoint(quads[i][j], static_cast<float>(factor));
    return count;
}

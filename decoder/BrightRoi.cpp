/*
 * Cuts a grey crop around the object and hands it on for enlargement. The image is turned to 8-bit
 * grey and narrowed to the eyepiece field where one is found; the brightness of the view's corners
 * then chooses between two searches. A bright surround calls for a search inside a central circle
 * with the rim removed, anything else for a plain Otsu threshold over the whole view. Both clean
 * the mask, take the largest bounding box and widen it, and either may give up, which leaves the
 * working view as the result. The views share pixels with the grey image, so a step that writes
 * needs its own copy.
 */
#include "decoder/BrightRoi.h"

#include "decoder/EyepieceField.h"
#include "decoder/Preprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

struct WorkingView
{
    cv::Mat view;
    bool eyepieceView = false;
};

WorkingView chooseView(const GrayImageMat &grey)
{
    const cv::Mat &g = grey.mat;
    // A nearly square image counts as already cut: 900x890 passes, while 1000x1000 is too wide and
    // goes on to the field search.
    if (std::abs(g.cols - g.rows) <= 16 && g.cols <= 960)
        return {g, true}; // already cut to the eyepiece
    if (g.cols >= 640 && g.rows >= 480) {
        if (const std::optional<QRect> roi = eyepieceRoi(grey.image)) {
            // Intersected with the image because OpenCV throws on a sub-view that reaches outside
            // it.
            const cv::Rect region = cv::Rect(roi->x(), roi->y(), roi->width(), roi->height()) &
                                    cv::Rect(0, 0, g.cols, g.rows);
            if (region.width >= 64 && region.height >= 64)
                return {g(region), true};
        }
    }
    return {g, false};
}

bool brightSurround(const cv::Mat &view)
{
    // A tenth of the short side, held between 8 and 48: a side of 300 gives corner squares of 30,
    // a side of 64 gives 8. The caller's minimum of 64 keeps them inside the view.
    const int e = std::clamp(std::min(view.rows, view.cols) / 10, 8, 48);
    const double cornerMean = (cv::mean(view(cv::Rect(0, 0, e, e)))[0] +
                               cv::mean(view(cv::Rect(view.cols - e, 0, e, e)))[0] +
                               cv::mean(view(cv::Rect(0, view.rows - e, e, e)))[0] +
                               cv::mean(view(cv::Rect(view.cols - e, view.rows - e, e, e)))[0]) /
                              4.0;
    const double centreMean = cv::mean(view(cv::Rect(
        view.cols / 4, view.rows / 4, std::max(1, view.cols / 2), std::max(1, view.rows / 2))))[0];
    // Both conditions must hold: corners at 150 around a centre of 120 pass, but around a centre
    // of 135 they do not.
    return cornerMean > 135.0 && cornerMean > centreMean + 20.0;
}

// The first level at which the running count of the histogram reaches `count`.
int levelReaching(const std::array<int, 256> &histogram, long long count)
{
    long long running = 0;
    for (int level = 0; level < 256; ++level) {
        running += histogram[level];
        // A count of 0 is reached at once and gives level 0, which can happen when a percentage of
        // a few pixels rounds down.
        if (running >= count)
            return level;
    }
    return 255;
}

std::array<int, 256> histogramOf(const cv::Mat &mat)
{
    std::array<int, 256> histogram{};
    for (int y = 0; y < mat.rows; ++y) {
        const uchar *row = mat.ptr<uchar>(y);
        for (int x = 0; x < mat.cols; ++x)
            ++histogram[row[x]];
    }
    return histogram;
}

void openClose(cv::Mat &mask, int openSize, int closeSize)
{
    const cv::Point anchor(-1, -1);
    const cv::Scalar border = cv::morphologyDefaultBorderValue();
    // Opening comes first to remove specks smaller than the element; closing first could join them
    // to the object and enlarge its box.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(openSize, openSize)),
                     anchor, 1, cv::BORDER_CONSTANT, border);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(closeSize, closeSize)),
                     anchor, 1, cv::BORDER_CONSTANT, border);
}

// The bounding box of largest area among the external contours of the mask.
std::optional<cv::Rect> largestBox(cv::Mat &mask)
{
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty())
        return std::nullopt;
    cv::Rect best = cv::boundingRect(contours[0]);
    for (std::size_t i = 1; i < contours.size(); ++i) {
        const cv::Rect box = cv::boundingRect(contours[i]);
        // Areas are compared as doubles to avoid integer overflow, and the first of equal boxes is
        // kept.
        if (double(box.width) * box.height > double(best.width) * best.height)
            best = box;
    }
    return best;
}

cv::Rect widened(const cv::Rect &box, int dx, int dy, const cv::Mat &view)
{
    // A margin cut off at the left or top moves to the other side: a box from 10 to 60 widened by
    // 20 starts at 0 and is 90 wide, so it ends 30 past the box, or at the edge of the view.
    const int x = std::max(0, box.x - dx);
    const int y = std::max(0, box.y - dy);
    return {x, y, std::min(box.width + 2 * dx, view.cols - x),
            std::min(box.height + 2 * dy, view.rows - y)};
}

// Pixels brighter than the ceiling along one scan line become `fill`; the scan stops at the
// first pixel that is not.
template <typename Access>
void clearRim(int from, int to, int step, int ceiling, uchar fill, Access pixel)
{
    for (int i = from; step > 0 ? i <= to : i >= to; i += step) {
        uchar &p = pixel(i);
        if (p <= ceiling)
            break;
        p = fill;
    }
}

// A dark crop brightened by a tone curve so that level lo maps to 12.
void applyToneCurve(cv::Mat &crop)
{
    if (crop.cols < 16 || crop.rows < 16)
        return;
    const std::array<int, 256> histogram = histogramOf(crop);
    const long long n = (long long)crop.rows * crop.cols;
    const int lo = levelReaching(histogram, n * 5 / 100);
    const int hi = levelReaching(histogram, n * 75 / 100);
    // Only a dark crop with some contrast is changed: levels of 20 at 5% and 60 at 75% qualify,
    // while an upper level of 95 or more leaves the crop as it is.
    if (!(hi < 95 && hi >= lo + 14))
        return;
    cv::Mat table(1, 256, CV_8UC1);
    // With lo 20 and hi 60 the span is 100: level 20 maps to 12, level 60 to 151, and 120 and
    // above to 242. The exponent below 1 lifts the dark levels most, and the minimum of 32 keeps
    // the curve from becoming too steep.
    const double span = std::max(32, 2 * hi - lo);
    for (int v = 0; v < 256; ++v) {
        const double t = std::clamp((v - lo) / span, 0.0, 1.0);
        table.at<uchar>(v) = uchar(std::clamp(int(230.0 * std::pow(t, 0.55) + 12.0 + 0.5), 0, 248));
    }
    cv::LUT(crop, table, crop);
}

std::optional<QImage> brightSurroundCrop(const cv::Mat &view, int targetShortSide)
{
    const int cx = view.cols / 2;
    const int cy = view.rows / 2;
    // The circle reaches 0.4 of the short side from the centre, which leaves the bright corners
    // out of the histogram and the mask.
    const double r = std::min(view.rows, view.cols) * 0.4;
    const double rSq = r * r;
    const auto inside = [&](int x, int y) {
        const double dx = x - cx;
        const double dy = y - cy;
        return dx * dx + dy * dy <= rSq;
    };

    std::array<int, 256> histogram{};
    long long n = 0;
    for (int y = 0; y < view.rows; ++y) {
        const uchar *row = view.ptr<uchar>(y);
        for (int x = 0; x < view.cols; ++x) {
            if (inside(x, y)) {
                ++histogram[row[x]];
                ++n;
            }
        }
    }
    if (n == 0)
        return std::nullopt;
    // Taken from the pixels inside the circle only. The 35% level serves as the background for the
    // fill, the rim and the threshold below.
    const int p35 = levelReaching(histogram, n * 35 / 100);
    const int p92 = levelReaching(histogram, n * 92 / 100);
    if (p92 < p35 + 25)
        return std::nullopt; // too little contrast inside

    // Everything outside the circle gets the background level. The threshold is at least 18 above
    // it, so the surround cannot enter the mask.
    cv::Mat masked(view.size(), CV_8UC1, cv::Scalar(p35));
    for (int y = 0; y < view.rows; ++y) {
        const uchar *src = view.ptr<uchar>(y);
        uchar *dst = masked.ptr<uchar>(y);
        for (int x = 0; x < view.cols; ++x)
            if (inside(x, y))
                dst[x] = src[x];
    }

    // Cut the bright rim off the circle from all four sides.
    const int ceiling = std::min(p35 + 20, 255);
    const uchar fill = uchar(p35);
    for (int x = 0; x < view.cols; ++x) {
        const double dx = x - cx;
        // Columns beyond the circle have nothing to clear, and skipping them keeps the square
        // root's argument from going negative.
        if (dx * dx > rSq)
            continue;
        const int half = int(std::sqrt(rSq - dx * dx));
        const int top = std::max(0, cy - half);
        const int bottom = std::min(cy + half, view.rows - 1);
        // Limits how deep the scan may eat into the circle: a radius of 200 allows 96 pixels from
        // the top and bottom, and neither scan passes the centre.
        const int band = int(r * 0.48);
        const auto column = [&](int y) -> uchar & { return masked.at<uchar>(y, x); };
        clearRim(top, std::min(top + band, cy), 1, ceiling, fill, column);
        clearRim(bottom, std::max(bottom - band, cy), -1, ceiling, fill, column);
    }
    // The rows work on what the columns left. A pixel already filled lies below the ceiling and
    // ends the row's scan at once. The depth is smaller here, 50 pixels for a radius of 200.
    for (int y = 0; y < view.rows; ++y) {
        const double dy = y - cy;
        if (dy * dy > rSq)
            continue;
        const int half = int(std::sqrt(rSq - dy * dy));
        const int left = std::max(0, cx - half);
        const int right = std::min(cx + half, view.cols - 1);
        const int band = int(r * 0.25);
        uchar *row = masked.ptr<uchar>(y);
        const auto pixel = [row](int x) -> uchar & { return row[x]; };
        clearRim(left, std::min(left + band, cx), 1, ceiling, fill, pixel);
        clearRim(right, std::max(right - band, cx), -1, ceiling, fill, pixel);
    }

    cv::Mat scratch;
    // Only the Otsu level is wanted; the binary image in `scratch` is not used.
    const double otsu = cv::threshold(masked, scratch, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Keeps the level close above the background: with p35 at 100, an Otsu level of 140 becomes
    // 126 and one of 90 becomes 118.
    const double level = std::clamp(otsu, double(p35 + 18), double(p35 + 26));
    cv::Mat mask;
    cv::threshold(masked, mask, level, 255, cv::THRESH_BINARY);
    openClose(mask, 7, 15);

    const std::optional<cv::Rect> box = largestBox(mask);
    if (!box)
        return std::nullopt;
    const double circleArea = std::numbers::pi * rSq;
    const double area = double(box->width) * box->height;
    // For a radius of 200 the circle covers about 125,660 pixels, so boxes from about 3,770 to
    // 100,530 are accepted.
    if (area < circleArea * 0.03 || area > circleArea * 0.8)
        return std::nullopt;

    // Cut from the view, not from the masked copy, so the object keeps its real pixels. The clone
    // is needed because the tone curve writes in place and would otherwise change the shared grey
    // image.
    cv::Mat crop = view(widened(*box, box->width * 25 / 100, box->height * 35 / 100, view)).clone();
    applyToneCurve(crop);
    return upscaleToShortSide(targetShortSide, crop);
}

std::optional<QImage> otsuCrop(const cv::Mat &view, bool eyepieceView, int targetShortSide)
{
    cv::Mat mask;
    cv::threshold(view, mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    openClose(mask, 7, 7);
    const std::optional<cv::Rect> box = largestBox(mask);
    if (!box)
        return std::nullopt;
    const double total = double(view.rows) * view.cols;
    const double area = double(box->width) * box->height;
    // A box over 85% of the view isolates nothing. In an eyepiece view it must also cover at least
    // 75%: in 800x800, a box of 700x700 (77%) passes and one of 600x600 (56%) does not. Other
    // views have no lower limit.
    if (area > total * 0.85 || (eyepieceView && area < total * 0.75))
        return std::nullopt;
    return upscaleToShortSide(
        targetShortSide, view(widened(*box, box->width * 15 / 100, box->height * 15 / 100, view)));
}

} // namespace

QImage brightRoiCrop(const QImage &image, int targetShortSide)
{
    const GrayImageMat grey = toGray8Mat(image);
    if (grey.mat.empty())
        return {};
    try {
        const WorkingView working = chooseView(grey);
        const cv::Mat &view = working.view;

        std::optional<QImage> crop;
        // The size test must come before brightSurround, whose corner squares need the room. When
        // the circle search gives up, the Otsu search is not tried in its place.
        if (view.cols >= 64 && view.rows >= 64 && brightSurround(view))
            crop = brightSurroundCrop(view, targetShortSide);
        else
            crop = otsuCrop(view, working.eyepieceView, targetShortSide);
        if (crop)
            return *crop;
        return working.eyepieceView ? toGray8Image(view) : grey.image;
    } catch (const cv::Exception &) {
        return {};
    }
}

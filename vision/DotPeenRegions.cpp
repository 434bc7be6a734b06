/*
 * Ranks the places in a large grey image where small spots crowd together, and returns a search
 * window around each. The image is halved and lightly blurred, then each pixel is scored as a dark
 * or a bright spot against a ring around it; the scores are thinned to local peaks and summed over
 * a box. The densest places are taken one by one, each blanking its surroundings before the next
 * is sought. Both polarities run through the same steps, sharing one scratch buffer in turn, and
 * are merged by score at the end.
 */
#include "vision/DotPeenRegions.h"

#include "vision/ReusedBuffers.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int kRing = 3;             // half-size pixels; 6 px in the frame, about half a pitch
constexpr float kMinStep = 1.5f;     // grey levels a ring sample must differ by
constexpr float kMinResponse = 2.0f; // mean ring difference of a spot
// Caps what one peak can add: at 20, a single peak cannot reach the kMinDensity of 30.
constexpr float kMaxWeight = 20.0f;
constexpr int kDensityBox = 40;      // half-size pixels, about a small symbol's side
constexpr double kMinDensity = 30.0; // a dozen clear spots
constexpr int kSuppress = 70;        // half-size pixels around a taken region
constexpr int kCentroidRadius = 110; // half-size pixels pulled into a region's centre

// Spot response of both polarities: a pixel darker (brighter) than most of a ring of eight
// samples around it. Saturated glare is no spot. Four pixels at a time: this runs over every
// pixel of the half-size frame and is the costliest step of the region search.
void spotResponses(const cv::Mat &smooth, cv::Mat &dark, cv::Mat &bright)
{
    dark.create(smooth.size(), CV_32F);
    dark.setTo(0.0f);
    bright.create(smooth.size(), CV_32F);
    bright.setTo(0.0f);
    // Borders stay 0.
    const int d = 2; // diagonal offset, about kRing / sqrt(2)
    const cv::v_float32x4 step = cv::v_setall_f32(kMinStep);
    const cv::v_float32x4 negStep = cv::v_setall_f32(-kMinStep);
    const cv::v_float32x4 minResponse = cv::v_setall_f32(kMinResponse);
    const cv::v_float32x4 maxWeight = cv::v_setall_f32(kMaxWeight);
    const cv::v_float32x4 saturated = cv::v_setall_f32(250.0f);
    const cv::v_float32x4 eighth = cv::v_setall_f32(0.125f);
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    const cv::v_int32x4 sixOrMore = cv::v_setall_s32(-6); // mask counts are negative
    for (int y = kRing; y < smooth.rows - kRing; ++y) {
        const float *c0 = smooth.ptr<float>(y);
        const float *up = smooth.ptr<float>(y - kRing);
        const float *down = smooth.ptr<float>(y + kRing);
        const float *upD = smooth.ptr<float>(y - d);
        const float *downD = smooth.ptr<float>(y + d);
        float *outDark = dark.ptr<float>(y);
        float *outBright = bright.ptr<float>(y);
        int x = kRing;
        // The rightmost load covers x + 3 to x + 6, which this bound keeps within the row.
        for (; x + 4 <= smooth.cols - kRing; x += 4) {
            const cv::v_float32x4 c = cv::v_load(c0 + x);
            const cv::v_float32x4 ring[8] = {
                cv::v_load(up + x) - c,         cv::v_load(down + x) - c,
                cv::v_load(c0 + x - kRing) - c, cv::v_load(c0 + x + kRing) - c,
                cv::v_load(upD + x - d) - c,    cv::v_load(upD + x + d) - c,
                cv::v_load(downD + x - d) - c,  cv::v_load(downD + x + d) - c};
            // A true lane of a comparison is all ones, -1 as an integer, so these counters run
            // downwards and -6 stands for six matching samples.
            cv::v_int32x4 above = cv::v_setzero_s32();
            cv::v_int32x4 below = cv::v_setzero_s32();
            cv::v_float32x4 sum = zero;
            cv::v_float32x4 ringMax = ring[0];
            for (const cv::v_float32x4 &diff : ring) {
                above += cv::v_reinterpret_as_s32(diff >= step);
                below += cv::v_reinterpret_as_s32(diff <= negStep);
                sum += diff;
                ringMax = cv::v_max(ringMax, diff);
            }
            const cv::v_float32x4 mean = sum * eighth;
            // The ring holds differences, so c + ringMax is the brightest sample itself: a dark
            // pixel beside glare is rejected. For bright spots the centre is checked instead.
            const cv::v_float32x4 isDark = cv::v_reinterpret_as_f32(above <= sixOrMore) &
                                           (mean >= minResponse) & ((c + ringMax) < saturated);
            const cv::v_float32x4 isBright = cv::v_reinterpret_as_f32(below <= sixOrMore) &
                                             ((zero - mean) >= minResponse) & (c < saturated);
            cv::v_store(outDark + x, cv::v_select(isDark, cv::v_min(mean, maxWeight), zero));
            cv::v_store(outBright + x,
                        cv::v_select(isBright, cv::v_min(zero - mean, maxWeight), zero));
        }
        // The up to three pixels left over in a row get the same tests, so a change to one loop
        // must be made in the other too. A centre of 100 with six samples at 110 and two at 100
        // has above = 6 and mean 7.5, a dark spot of weight 7.5.
        for (; x < smooth.cols - kRing; ++x) {
            const float c = c0[x];
            const float ring[8] = {up[x] - c,         down[x] - c,     c0[x - kRing] - c,
                                   c0[x + kRing] - c, upD[x - d] - c,  upD[x + d] - c,
                                   downD[x - d] - c,  downD[x + d] - c};
            int above = 0, below = 0;
            float sum = 0.0f, ringMax = ring[0];
            for (const float diff : ring) {
                above += diff >= kMinStep;
                below += diff <= -kMinStep;
                sum += diff;
                ringMax = std::max(ringMax, diff);
            }
            const float mean = sum * 0.125f;
            const bool isDark = above >= 6 && mean >= kMinResponse && c + ringMax < 250.0f;
            const bool isBright = below >= 6 && -mean >= kMinResponse && c < 250.0f;
            outDark[x] = isDark ? std::min(mean, kMaxWeight) : 0.0f;
            outBright[x] = isBright ? std::min(-mean, kMaxWeight) : 0.0f;
        }
    }
}

// Local maxima of the response, weighted, zero elsewhere; the response becomes the peaks.
void keepPeaks(cv::Mat &response, cv::Mat &dilated)
{
    // The dilated copy holds the 3x3 maximum around each pixel and is complete before `response`
    // is overwritten, so clearing one pixel cannot change the verdict on the next. Equal
    // neighbours on a plateau all stay.
    cv::dilate(response, dilated, cv::Mat::ones(3, 3, CV_8U));
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    for (int y = 0; y < response.rows; ++y) {
        float *r = response.ptr<float>(y);
        const float *m = dilated.ptr<float>(y);
        int x = 0;
        for (; x + 4 <= response.cols; x += 4) {
            const cv::v_float32x4 v = cv::v_load(r + x);
            cv::v_store(r + x, cv::v_select(v < cv::v_load(m + x), zero, v));
        }
        for (; x < response.cols; ++x)
            if (r[x] < m[x])
                r[x] = 0.0f;
    }
}

// Weighted centroid of the peaks around `at`, pulling a seed found at one end of a long symbol
// towards its middle.
cv::Point2d peakCentroid(const cv::Mat &peaks, cv::Point at)
{
    const cv::Rect box = cv::Rect(at.x - kCentroidRadius, at.y - kCentroidRadius,
                                  2 * kCentroidRadius + 1, 2 * kCentroidRadius + 1) &
                         cv::Rect(0, 0, peaks.cols, peaks.rows);
    double sw = 0.0, sx = 0.0, sy = 0.0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const float *p = peaks.ptr<float>(y);
        for (int x = box.x; x < box.x + box.width; ++x)
            if (p[x] > 0.0f) {
                sw += p[x];
                sx += p[x] * x;
                sy += p[x] * y;
            }
    }
    // Without peaks in the box the seed itself is returned, avoiding a division by zero.
    if (sw <= 0.0)
        return {double(at.x), double(at.y)};
    return {sx / sw, sy / sw};
}

cv::Rect windowAround(cv::Point2d centre, cv::Size image)
{
    const int w = std::min(kDotPeenWindowSide, image.width);
    const int h = std::min(kDotPeenWindowSide, image.height);
    // The window is shifted inwards rather than cut: in an image 1000 wide, a centre at x = 950
    // gives 710, clamped to 520. Because w never exceeds the image width, the upper limit cannot
    // be negative.
    const int x = std::clamp(int(std::lround(centre.x)) - w / 2, 0, image.width - w);
    const int y = std::clamp(int(std::lround(centre.y)) - h / 2, 0, image.height - h);
    return {x, y, w, h};
}

void densestRegions(const cv::Mat &peaks, int polarity, int count, cv::Size image, cv::Mat &density,
                    std::vector<DotPeenRegion> &out)
{
    // Not normalised, so each value is the summed weight of the peaks in the box, the scale that
    // kMinDensity and the region score use.
    cv::boxFilter(peaks, density, CV_32F, cv::Size(kDensityBox, kDensityBox), cv::Point(-1, -1),
                  false, cv::BORDER_CONSTANT);
    for (int k = 0; k < count; ++k) {
        double best = 0.0;
        cv::Point at;
        cv::minMaxLoc(density, nullptr, &best, nullptr, &at);
        if (best < kMinDensity)
            break;
        // Half-size pixel n covers full-size pixels 2n and 2n + 1, whose middle is 2n + 0.5: 100
        // becomes 200.5.
        const cv::Point2d centre = peakCentroid(peaks, at) * 2.0 + cv::Point2d(0.5, 0.5);
        out.push_back({windowAround(centre, image), polarity, best});
        cv::Rect suppressed(at.x - kSuppress, at.y - kSuppress, 2 * kSuppress + 1,
                            2 * kSuppress + 1);
        // Only the density is blanked; the peaks stay and can still pull the centroid of a later
        // region. The next seed lies more than 70 half-size pixels away in x or y.
        density(suppressed & cv::Rect(0, 0, density.cols, density.rows)).setTo(0.0f);
    }
}

} // namespace

std::vector<DotPeenRegion> findDotPeenRegions(const cv::Mat &gray, int maxRegions,
                                              cv::Mat *halfSize)
{
    std::vector<DotPeenRegion> regions;
    // Cleared first, so that the early returns below leave an empty Mat and not a stale one.
    if (halfSize)
        *halfSize = cv::Mat();
    if (gray.empty() || gray.type() != CV_8UC1 || maxRegions <= 0)
        return regions;
    // No search is needed when one window covers the image. With maxRegions of 1, just the dark
    // polarity is returned.
    if (gray.cols <= kDotPeenWindowSide && gray.rows <= kDotPeenWindowSide) {
        const cv::Rect whole(0, 0, gray.cols, gray.rows);
        regions.push_back({whole, -1, 0.0});
        if (maxRegions > 1)
            regions.push_back({whole, +1, 0.0});
        return regions;
    }

    ReusedBuffers<struct DotPeenRegionBuffers, 6> buffers(gray.total() / 4); // all at half size
    cv::Mat &half = buffers[0];
    cv::Mat &smooth = buffers[1];
    cv::Mat &dark = buffers[2];
    cv::Mat &bright = buffers[3];
    cv::Mat &scratch = buffers[4];
    cv::Mat &blurred = buffers[5];
    cv::resize(gray, half, cv::Size(gray.cols / 2, gray.rows / 2), 0, 0, cv::INTER_AREA);
    // A deep copy, since `half` is a reused buffer that a later call may overwrite.
    if (halfSize)
        half.copyTo(*halfSize);
    half.convertTo(blurred, CV_32F);
    cv::GaussianBlur(blurred, smooth, cv::Size(3, 3), 0.8);
    spotResponses(smooth, dark, bright);
    // `scratch` serves first as the dilated image, then as the density; that works because its
    // dilated content is no longer needed once keepPeaks returns.
    keepPeaks(dark, scratch);
    densestRegions(dark, -1, maxRegions, gray.size(), scratch, regions);
    keepPeaks(bright, scratch);
    densestRegions(bright, +1, maxRegions, gray.size(), scratch, regions);
    // Each polarity may have added up to maxRegions entries, so 3 can mean 6 here before the cut.
    // Stable sorting leaves dark before bright on equal scores.
    std::stable_sort(
        regions.begin(), regions.end(),
        [](const DotPeenRegion &a, const DotPeenRegion &b) { return a.score > b.score; });
    if (regions.size() > size_t(maxRegions))
        regions.resize(size_t(maxRegions));
    return regions;
}

/*
 * Turns each scan frame into a few scene measurements and decides from them when a clip should
 * start. analyze crops the frame to analysisRoi, shrinks it to a fixed grey picture, and derives
 * motion from the previous call's picture and foreground from a learned edge background. The
 * picture, the background and the streak of promising frames persist between calls and are dropped
 * when the region moves too far. noteGeometry, noteExposureChange and requireFreshTrigger feed
 * outside events into the same decision; their times must come from the clock that supplies nowMs.
 */
#include "telemetry/ClipTriggerAnalyzer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace telemetry {

namespace {

constexpr int analysisWidth = 160;
constexpr int analysisHeight = 120;
// A double, so that dividing a pixel count by it gives a fraction: 960 of 19200 pixels is 0.05.
constexpr double analysisPixels = analysisWidth * analysisHeight;
constexpr int minFrameSide = 16;

// Pixels of the image as a matrix without copying; the image must outlive it.
cv::Mat wrap(const QImage &image, int type)
{
    // QImage pads its rows to 4 bytes, so the stride has to be passed along. The const_cast only
    // satisfies the constructor; callers just read through the matrix.
    return cv::Mat(image.height(), image.width(), type, const_cast<uchar *>(image.constBits()),
                   size_t(image.bytesPerLine()));
}

int countAbove(const cv::Mat &values, float threshold)
{
    int count = 0;
    for (int y = 0; y < values.rows; ++y) {
        const float *row = values.ptr<float>(y);
        for (int x = 0; x < values.cols; ++x)
            count += row[x] >= threshold ? 1 : 0;
    }
    return count;
}

} // namespace

// The region must lie inside the image, because OpenCV rejects a sub-rectangle that reaches
// outside its matrix. The direct cases convert only the region, without an intermediate QImage.
cv::Mat greyOfRegion(const QImage &image, const QRect &region)
{
    const cv::Rect rect(region.x(), region.y(), region.width(), region.height());
    cv::Mat grey;
    switch (image.format()) {
    case QImage::Format_Grayscale8:
        // Without the clone the result would point into the image's pixels and dangle once they
        // are freed.
        return wrap(image, CV_8UC1)(rect).clone();
    case QImage::Format_RGB888:
        cv::cvtColor(wrap(image, CV_8UC3)(rect), grey, cv::COLOR_RGB2GRAY);
        return grey;
    case QImage::Format_BGR888:
        cv::cvtColor(wrap(image, CV_8UC3)(rect), grey, cv::COLOR_BGR2GRAY);
        return grey;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        // 0xAARRGGBB words: blue, green, red, alpha in memory on little-endian machines.
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            cv::cvtColor(wrap(image, CV_8UC4)(rect), grey, cv::COLOR_BGRA2GRAY);
            return grey;
        }
        break;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        cv::cvtColor(wrap(image, CV_8UC4)(rect), grey, cv::COLOR_RGBA2GRAY);
        return grey;
    default:
        break;
    }
    // Other formats go through RGB888. Cropping comes first, so only the region is converted, and
    // the wrapped copy needs no rectangle.
    const QImage rgb = image.copy(region).convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull())
        return {};
    cv::cvtColor(wrap(rgb, CV_8UC3), grey, cv::COLOR_RGB2GRAY);
    return grey;
}

ClipTriggerAnalyzer::ClipTriggerAnalyzer(const Config &config) : config(config) {}

// A 200x200 eyepiece loses 44 pixels per side and leaves 112x112. With no usable eyepiece, a
// 640x480 frame gives a 144-pixel square at (248, 168).
QRect ClipTriggerAnalyzer::analysisRoi(QSize frameSize, const std::optional<QRect> &eyepieceRoi,
                                       bool *fromEyepiece)
{
    *fromEyepiece = false;
    const QRect full(QPoint(0, 0), frameSize);
    if (frameSize.width() < minFrameSide || frameSize.height() < minFrameSide)
        return full;
    if (eyepieceRoi && eyepieceRoi->isValid()) {
        const QRect region = eyepieceRoi->intersected(full);
        if (region.width() >= 64 && region.height() >= 64) {
            const int dx = region.width() * 22 / 100;
            const int dy = region.height() * 22 / 100;
            const QRect shrunk = region.adjusted(dx, dy, -dx, -dy);
            if (shrunk.width() >= 24 && shrunk.height() >= 24) {
                *fromEyepiece = true;
                return shrunk;
            }
        }
    }
    const int side =
        std::max(minFrameSide, std::min(frameSize.width(), frameSize.height()) * 30 / 100);
    return QRect((frameSize.width() - side) / 2, (frameSize.height() - side) / 2, side, side);
}

// Tolerates small jitter of the region. The comparison is with the region the model was started
// on, not with the last one, so a slow drift adds up until it exceeds the limits.
bool ClipTriggerAnalyzer::keepsModel(const QRect &roi, bool fromEyepiece) const
{
    if (fromEyepiece != modelFromEyepiece || modelRegion.isEmpty())
        return false;
    const QPoint shift = roi.center() - modelRegion.center();
    return std::abs(shift.x()) <= 16 && std::abs(shift.y()) <= 16 &&
           std::abs(roi.width() - modelRegion.width()) <= 24 &&
           std::abs(roi.height() - modelRegion.height()) <= 24;
}

// The first sample is taken whole; later ones count 15 %, so a model pixel of 40 that meets a
// strength of 60 becomes 43.
void ClipTriggerAnalyzer::learnBackground(const cv::Mat &strength, double mean)
{
    if (!backgroundReady || backgroundModel.size() != strength.size()) {
        backgroundModel = strength.clone();
        backgroundLevel = mean;
        backgroundReady = true;
        return;
    }
    if (consecutiveTriggers != 0)
        return; // frozen while a start is building up
    cv::addWeighted(backgroundModel, 0.85, strength, 0.15, 0.0, backgroundModel);
    backgroundLevel = 0.85 * backgroundLevel + 0.15 * mean;
}

ClipTriggerAnalyzer::Result ClipTriggerAnalyzer::analyze(const QImage &frame,
                                                         const std::optional<QRect> &eyepieceRoi,
                                                         qint64 nowMs, bool clipOpen)
{
    Result result;
    if (frame.isNull() || frame.width() < minFrameSide || frame.height() < minFrameSide)
        return result;

    bool fromEyepiece = false;
    const QRect roi = analysisRoi(frame.size(), eyepieceRoi, &fromEyepiece);
    result.roi = roi;
    result.roiFromEyepiece = fromEyepiece;

    // Pictures of different regions can't be compared, so everything learned goes.
    // framesSinceReset is kept: a moved region does not start the warm-up again.
    if (!keepsModel(roi, fromEyepiece)) {
        previousNormalized.release();
        backgroundModel.release();
        backgroundLevel = 0.0;
        backgroundReady = false;
        consecutiveTriggers = 0;
        framesSameRegion = 0;
        modelRegion = roi;
        modelFromEyepiece = fromEyepiece;
    }
    ++framesSinceReset;
    ++framesSameRegion;

    const QRect crop = roi.isValid() ? roi.intersected(frame.rect()) : frame.rect();
    if (crop.width() < 8 || crop.height() < 8)
        return result;
    const cv::Mat grey = greyOfRegion(frame, crop);
    if (grey.empty())
        return result;
    cv::Mat analysis;
    cv::resize(grey, analysis, cv::Size(analysisWidth, analysisHeight), 0, 0, cv::INTER_AREA);

    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(analysis, mean, stddev);
    result.mean = mean[0];
    result.stddev = stddev[0];

    // Maps the mean to 128 and the deviation to 24, so that a change of brightness or gain alone
    // hardly counts as motion. With mean 100 and deviation 32, alpha is 0.75, beta is 53, and a
    // pixel of 132 becomes 152. The lower bound of 16 limits alpha to 1.5, which keeps noise in
    // flat pictures from being blown up.
    const double alpha = 24.0 / std::max(16.0, result.stddev);
    const double beta = 128.0 - alpha * result.mean;
    cv::Mat normalized;
    analysis.convertTo(normalized, CV_32F, alpha, beta);
    bool hasPredecessor = false;
    if (!previousNormalized.empty() && previousNormalized.size() == normalized.size()) {
        cv::Mat difference;
        cv::absdiff(normalized, previousNormalized, difference);
        result.motion = cv::mean(difference)[0];
        hasPredecessor = true;
    }
    previousNormalized = normalized;

    cv::Mat dx16;
    cv::Mat dy16;
    // Signed 16-bit output keeps negative gradients; a 3x3 Sobel on 8-bit input reaches 1020
    // either way.
    cv::Sobel(analysis, dx16, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(analysis, dy16, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
    cv::Mat dx;
    cv::Mat dy;
    dx16.convertTo(dx, CV_32F);
    dy16.convertTo(dy, CV_32F);
    const cv::Mat strength = cv::abs(dx) + cv::abs(dy);
    result.edgeDensity = countAbove(strength, 44.0f) / analysisPixels;

    // Only still frames outside a clip teach the background; otherwise an object being moved in
    // would be learned as part of it.
    if (!clipOpen && hasPredecessor && framesSameRegion >= 2 && result.motion < 2.2)
        learnBackground(strength, result.mean);
    result.backgroundReady = backgroundReady;

    if (backgroundReady && backgroundModel.size() == strength.size()) {
        // Edges grow with brightness, so the model is scaled to the current mean. A mean of 120
        // against a level of 80 gives 1.5 and k = 2.025; a model pixel of 20 then needs a strength
        // above 56.5. Where the background is flat, the floor of 42 applies.
        const double ratio = std::clamp(result.mean / std::max(10.0, backgroundLevel), 0.5, 2.5);
        const float k = 1.35f * float(ratio);
        int count = 0;
        for (int y = 0; y < strength.rows; ++y) {
            const float *s = strength.ptr<float>(y);
            const float *m = backgroundModel.ptr<float>(y);
            for (int x = 0; x < strength.cols; ++x)
                count += s[x] > std::max(k * m[x] + 16.0f, 42.0f) ? 1 : 0;
        }
        result.foreground = count / analysisPixels;
    }

    result.recentExposure = nowMs - lastExposureChangeMs <= config.recentWindowMs;
    // With the default of 8 warm-up frames, the ninth is the first that can count, unless the
    // exposure has just changed.
    const bool armed = framesSinceReset > config.warmupFrames || result.recentExposure;
    // Structure alone makes a frame active, moving or not. Plain edge density stands in only until
    // a background exists.
    result.foregroundActive = backgroundReady && result.foreground >= 0.028 && result.stddev >= 12;
    result.edgeActive = !backgroundReady && result.edgeDensity >= 0.045 && result.stddev >= 14;
    result.active = armed && (result.foregroundActive || result.edgeActive);
    // A trigger also demands motion and in return accepts a little less structure than the active
    // state.
    const bool enoughStructure =
        backgroundReady ? result.foreground >= 0.022 : result.edgeDensity >= 0.035;
    result.triggered =
        armed && hasPredecessor && result.motion >= 4.5 && enoughStructure && result.stddev >= 12;
    if (result.triggered)
        freshTriggerRequired = false;

    result.recentGeometry = nowMs - lastCleanGeometryMs <= config.recentWindowMs;
    result.activeOrTriggered = result.triggered || result.active;
    activeStateFlag = result.activeOrTriggered;
    result.presence = result.activeOrTriggered || result.recentGeometry;

    // Measurements go on during a clip, but no streak may build up that would start another as
    // soon as it closes.
    if (clipOpen) {
        consecutiveTriggers = 0;
        return result;
    }
    if (result.triggered || (result.active && !freshTriggerRequired))
        ++consecutiveTriggers;
    else
        consecutiveTriggers = 0;
    // The weaker the evidence, the longer the streak: one frame with foreground just after an
    // exposure change, two if this frame is triggered, otherwise three. An active frame followed
    // by a triggered one therefore starts a clip.
    const int needed =
        result.recentExposure && result.foregroundActive ? 1 : (result.triggered ? 2 : 3);
    if (consecutiveTriggers >= needed) {
        result.startClip = true;
        consecutiveTriggers = 0;
    }
    return result;
}

void ClipTriggerAnalyzer::noteGeometry(qint64 nowMs)
{
    lastCleanGeometryMs = nowMs;
    freshTriggerRequired = false;
}

void ClipTriggerAnalyzer::noteExposureChange(qint64 nowMs)
{
    lastExposureChangeMs = nowMs;
    freshTriggerRequired = false;
}

// Afterwards a merely active scene no longer counts, so an object left lying there cannot start a
// clip by itself. A trigger, noteGeometry or noteExposureChange lifts the block.
void ClipTriggerAnalyzer::requireFreshTrigger()
{
    freshTriggerRequired = true;
    consecutiveTriggers = 0;
}

// Unlike a change of region, this restarts the warm-up too. The times of -100000 lie outside the
// recent window for a clock that starts at zero.
void ClipTriggerAnalyzer::reset()
{
    previousNormalized.release();
    backgroundModel.release();
    backgroundLevel = 0.0;
    backgroundReady = false;
    modelRegion = QRect();
    modelFromEyepiece = false;
    consecutiveTriggers = 0;
    framesSinceReset = 0;
    framesSameRegion = 0;
    lastExposureChangeMs = -100000;
    lastCleanGeometryMs = -100000;
    freshTriggerRequired = false;
    activeStateFlag = false;
}

} // namespace telemetry

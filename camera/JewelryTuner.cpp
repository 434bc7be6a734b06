/*
 * Nudges the camera's picture controls towards readable frames while decoding fails. setEnabled
 * reads the control ranges and applies the preset; after that onFrame passes luma statistics from
 * analyzeFrame to adapt, at most once per analysis interval. onBarcodeFound stops adaptation and
 * pauses the bracket, and a miss after the grace time lifts both. While the bracket cycles
 * unpaused, frames are not analysed and misses are not counted, so the two do not adjust the
 * picture at the same time.
 */
#include "camera/JewelryTuner.h"

#include "camera/ExposureBracketController.h"
#include "camera/LumaReader.h"
#include "camera/UvcCameraControl.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 AnalysisIntervalMs = 1000;
constexpr qint64 MissGraceMs = 500;
constexpr qint64 SharpnessAfterMs = 5000;
constexpr int SharpnessMisses = 40;
constexpr int SampleStep = 8;

// The timer starts on the first call and is shared by all tuners using this default clock, so only
// differences between readings matter.
qint64 monotonicMs()
{
    static QElapsedTimer since;
    if (!since.isValid())
        since.start();
    return since.elapsed();
}

// Sums luma over the sampled window of an image in a format read in place.
FrameStats sampleWindow(const QImage &image, const camera::LumaReader &luma)
{
    const int w = image.width();
    const int h = image.height();
    // Covers the middle 35 percent of each side. For 1280x720 that is x 416 to 864 and y 234 to
    // 486, or 56 by 32 samples.
    const int x0 = int(w * 0.65 * 0.5), x1 = int(w * 1.35 * 0.5);
    const int y0 = int(h * 0.65 * 0.5), y1 = int(h * 1.35 * 0.5);
    double sum = 0.0, sumSquares = 0.0;
    long n = 0, clipped = 0, dark = 0;
    for (int y = y0; y < y1; y += SampleStep) {
        for (int x = x0; x < x1; x += SampleStep) {
            const int value = luma(x, y);
            sum += value;
            sumSquares += double(value) * value;
            ++n;
            clipped += value >= 238;
            dark += value < 40;
        }
    }
    FrameStats stats;
    if (n == 0)
        return stats;
    stats.mean = sum / n;
    // Rounding can push the variance of an even picture slightly below zero, and the square root
    // would then be NaN.
    stats.stdDev = std::sqrt(std::max(0.0, sumSquares / n - stats.mean * stats.mean));
    stats.clipFraction = double(clipped) / n;
    stats.darkFraction = double(dark) / n;
    return stats;
}

} // namespace

JewelryTuner::JewelryTuner(UvcCameraControl *uvc, QObject *parent)
    : QObject(parent), uvc(uvc), clock(&monotonicMs)
{}

void JewelryTuner::setClock(Clock replacement)
{
    clock = replacement ? std::move(replacement) : Clock(&monotonicMs);
}

void JewelryTuner::setExposureController(ExposureBracketController *controller)
{
    bracket = controller;
}

void JewelryTuner::restart(Stopwatch &watch) const
{
    watch.start = clock();
}

// A watch that was never started reads 0, so time limits checked against it are not reached until
// something restarts it.
qint64 JewelryTuner::elapsed(const Stopwatch &watch) const
{
    return watch.isValid() ? clock() - watch.start : 0;
}

bool JewelryTuner::bracketCyclesUnpaused() const
{
    return bracket && bracket->isCycling() && !bracket->isPaused();
}

void JewelryTuner::setEnabled(bool on)
{
    if (!on) {
        if (enabled) {
            enabled = false;
            qDebug().noquote() << "JewelryTuner: disabled";
        }
        return;
    }
    enabled = true;
    if (!uvc || !uvc->isOpen()) {
        qDebug().noquote() << "JewelryTuner: cannot enable — UVC not open";
        enabled = false;
        return;
    }
    uvc->sharpnessRange(sharpnessMin, sharpnessMax);
    uvc->contrastRange(contrastMin, contrastMax);
    uvc->gammaRange(gammaMin, gammaMax);
    uvc->backlightCompensationRange(backlightMin, backlightMax);
    // Only the brightness query's result is kept; adapt leaves brightness alone when it failed.
    brightnessRangeValid = uvc->brightnessRange(brightnessMin, brightnessMax);
    applyBasePreset();
    restart(throttle);
    sinceDecode = Stopwatch{};
    missCount = glareCount = darkCount = 0;
    found = false;
    qDebug().noquote() << "JewelryTuner: enabled";
}

void JewelryTuner::applyBasePreset()
{
    if (!uvc || !uvc->isOpen())
        return;
    uvc->applyJewelryPreset();
    // Later steps start from what the camera reports, not from what the preset asked for. adapt
    // does nothing while sharpness, contrast, gamma or backlight is negative.
    sharpness = uvc->sharpness();
    contrast = uvc->contrast();
    gamma = uvc->gamma();
    backlight = uvc->backlightCompensation();
    brightness = uvc->brightness();
    emit parametersChanged(QStringLiteral("preset: S=%1 C=%2 G=%3 B=%4")
                               .arg(sharpness)
                               .arg(contrast)
                               .arg(gamma)
                               .arg(backlight));
}

void JewelryTuner::onFrame(const QImage &frame)
{
    if (!enabled || bracketCyclesUnpaused() || elapsed(throttle) < AnalysisIntervalMs)
        return;
    restart(throttle);
    adapt(analyzeFrame(frame));
}

FrameStats JewelryTuner::analyzeFrame(const QImage &frame)
{
    if (frame.isNull())
        return {};
    const camera::LumaReader luma(frame);
    if (luma.supported())
        return sampleWindow(frame, luma);
    // Runs the same path on a greyscale copy. If that fails too, the all-zero statistics make
    // adapt return early.
    const QImage grey = frame.convertToFormat(QImage::Format_Grayscale8);
    return grey.isNull() ? FrameStats{} : analyzeFrame(grey);
}

void JewelryTuner::adapt(const FrameStats &stats)
{
    if (!uvc || !uvc->isOpen() || found)
        return;
    const qint64 sinceDecodeMs = elapsed(sinceDecode);
    if (sharpness < 0 || contrast < 0 || gamma < 0 || backlight < 0) {
        qDebug().noquote() << "JewelryTuner: adapt skipped — preset not applied yet";
        return;
    }
    if (stats.mean <= 0 && stats.stdDev <= 0 && stats.clipFraction <= 0 && stats.darkFraction <= 0)
        return;
    // A nearly uniform picture that is mostly dark or mostly clipped gives nothing to tune by, and
    // it breaks any run of glare or dark frames.
    if (stats.stdDev < 18 && (stats.darkFraction > 0.5 || stats.clipFraction > 0.5)) {
        glareCount = darkCount = 0;
        return;
    }
    // With the bracket not cycling and its exposure at -5 or lower, darkness is not answered by
    // raising brightness or lowering gamma.
    const bool darkPresetActive =
        bracket && !bracket->isCycling() && bracket->currentExposure() <= -5;

    int downStep = 5, upStep = 3, lower = -15, upper = 20;
    if (brightnessRangeValid) {
        if (brightnessMin < 0) {
            lower = std::max(brightnessMin, -15);
            upper = std::min(brightnessMax, 20);
        } else {
            // Ranges that start at zero or above are handled in proportion to their span. For 0 to
            // 255 the middle is 127 and delta 38, so brightness is steered between 89 and 165,
            // down by 10 or up by 6.
            const int span = std::max(1, brightnessMax - brightnessMin);
            const int mid = brightnessMin + span / 2;
            const int delta = span * 15 / 100;
            lower = std::max(brightnessMin, mid - delta);
            upper = std::min(mid + delta, brightnessMax);
            downStep = std::max(1, span / 25);
            upStep = std::max(1, span / 40);
        }
    }

    bool changed = false;
    const auto write = [&](int &member, int value, bool (UvcCameraControl::*setter)(int)) {
        (uvc->*setter)(value);
        member = value; // kept whatever the camera said, until the next preset reads it back
        changed = true;
    };

    if (stats.clipFraction > 0.3 && stats.mean > 165) {
        darkCount = 0;
        // Glare must show in three analyses in a row, darkness in two, before a step is taken; the
        // count then starts over. Backlight compensation is lowered even if brightness has no
        // valid range.
        if (++glareCount >= 3) {
            if (brightnessRangeValid) {
                const int target = std::max(lower, brightness - downStep);
                if (target != brightness)
                    write(brightness, target, &UvcCameraControl::setBrightness);
            }
            if (backlight > backlightMin)
                write(backlight, backlight - 1, &UvcCameraControl::setBacklightCompensation);
            glareCount = 0;
        }
    } else if (stats.mean < 65 && stats.clipFraction < 0.005) {
        glareCount = 0;
        if (++darkCount >= 2) {
            if (!darkPresetActive && brightnessRangeValid) {
                const int target = std::min(brightness + upStep, upper);
                if (target != brightness)
                    write(brightness, target, &UvcCameraControl::setBrightness);
            }
            darkCount = 0;
        }
    } else {
        glareCount = darkCount = 0;
    }

    // Contrast is reduced only above 70 percent of its range: for 0 to 64 only from 45 up. Unlike
    // brightness, it moves one step per analysis without waiting for a run.
    const int c70 = contrastMin + (contrastMax - contrastMin) * 7 / 10;
    if (stats.stdDev < 30 && contrast < contrastMax)
        write(contrast, contrast + 1, &UvcCameraControl::setContrast);
    else if (stats.stdDev > 90 && contrast > c70)
        write(contrast, contrast - 1, &UvcCameraControl::setContrast);

    const int gammaLo = std::max(gammaMin, 60);
    const int gammaHi = std::min(gammaMax, 140);
    // A camera whose gamma range misses 60 to 140 is left alone: a range of 1 to 5 gives limits of
    // 60 and 5.
    if (gammaLo <= gammaHi) {
        if (!darkPresetActive && stats.darkFraction > 0.3 && gamma > gammaLo)
            write(gamma, std::max(gammaLo, gamma - 10), &UvcCameraControl::setGamma);
        else if (stats.darkFraction < 0.05 && stats.mean > 160 && gamma < gammaHi)
            write(gamma, std::min(gamma + 10, gammaHi), &UvcCameraControl::setGamma);
    }

    // After 41 counted misses and more than five seconds, sharpness alternates between 70 and 80
    // percent of its range, in case the other value decodes better. Clearing missCount below makes
    // the next switch wait for 41 more.
    if (sinceDecodeMs > SharpnessAfterMs && missCount > SharpnessMisses) {
        const int span = sharpnessMax - sharpnessMin;
        int s70 = sharpnessMin + span * 7 / 10;
        const int s80 = sharpnessMin + span * 4 / 5;
        // Integer division can merge the two values on a small range: 0 to 2 gives 1 for both, so
        // the lower one becomes 0 to keep them apart.
        if (s70 == s80 && s80 > sharpnessMin)
            s70 = s80 - 1;
        const int target = sharpness == s80 ? s70 : s80;
        if (target != sharpness)
            write(sharpness, target, &UvcCameraControl::setSharpness);
        missCount = 0;
    }

    if (!changed)
        return;
    const QString summary =
        QStringLiteral("mean=%1 std=%2 clip=%3% dark=%4%  →  S=%5 C=%6 G=%7 B=%8 Br=%9")
            .arg(stats.mean, 0, 'f', 0)
            .arg(stats.stdDev, 0, 'f', 0)
            .arg(stats.clipFraction * 100.0, 0, 'f', 1)
            .arg(stats.darkFraction * 100.0, 0, 'f', 1)
            .arg(sharpness)
            .arg(contrast)
            .arg(gamma)
            .arg(backlight)
            .arg(brightness);
    qDebug().noquote() << "JewelryTuner:" << summary;
    emit parametersChanged(summary);
}

void JewelryTuner::onBarcodeFound()
{
    if (!enabled)
        return;
    restart(sinceDecode);
    missCount = 0;
    found = true;
    if (bracket)
        bracket->pause();
}

void JewelryTuner::onBarcodeMiss()
{
    if (!enabled)
        return;
    // Misses within 500 ms of a decode are ignored, so a single failed frame does not restart
    // adaptation or the bracket.
    if (found && elapsed(sinceDecode) < MissGraceMs)
        return;
    found = false;
    // Resuming comes before the cycling test below, so a miss that sets the bracket going again is
    // not counted here.
    if (bracket && bracket->isPaused())
        bracket->resume();
    if (bracketCyclesUnpaused())
        return;
    ++missCount;
    // Without any decode so far, the wait for the sharpness step is timed from the first counted
    // miss.
    if (!sinceDecode.isValid())
        restart(sinceDecode);
}

void JewelryTuner::reset()
{
    found = false;
    missCount = glareCount = darkCount = 0;
    sinceDecode = Stopwatch{};
    restart(throttle);
    if (enabled && uvc && uvc->isOpen())
        applyBasePreset();
    // Done even when the tuner is disabled, because the bracket may still be paused from an
    // earlier decode.
    if (bracket && bracket->isPaused())
        bracket->resume();
}

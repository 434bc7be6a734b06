/*
 * Turns a stream of camera frames into a phase of the scene, by measuring each frame on a small
 * grey copy and running a state machine on the results. Measurements of frames with nothing in
 * view feed slowly moving baselines, from which the motion and focus thresholds are derived; runs
 * of quiet, busy and focus-stable frames against these thresholds then drive the phase changes.
 * The baselines are stored per scene key and restored on reset, so a known camera does not start
 * learning from nothing. Without a scene key nothing is saved or loaded.
 */
#include "vision/SceneLifecycle.h"

#include <QDebug>
#include <QSettings>
#include <QVariant>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

const cv::Size kWorkingSize(320, 180);
constexpr int kSamplesForSave = 30;
// At or above the 30 that learnBaseline tests, so a restored baseline moves at the slow rate
// straight away and may be saved again.
constexpr int kSamplesAfterLoad = 31;

QString baselinePrefix(const QString &sceneKey)
{
    // The camera id goes in unchanged: the stored keys must match what earlier runs wrote.
    return QStringLiteral("scene_baseline/v1/") + sceneKey + QLatin1Char('/');
}

// Guards both saving and loading. A pair of zeros is refused, but one zero beside a positive value
// passes.
bool usableBaseline(double motion, double focus)
{
    return std::isfinite(motion) && std::isfinite(focus) && motion >= 0.0 && focus >= 0.0 &&
           (motion > 0.0 || focus > 0.0);
}

} // namespace

SceneLifecycle::SceneLifecycle(QObject *parent) : QObject(parent) {}

SceneLifecycle::~SceneLifecycle()
{
    saveBaseline();
}

void SceneLifecycle::onFrame(const QImage &frame)
{
    if (frame.isNull())
        return;
    const QImage grey = frame.format() == QImage::Format_Grayscale8
                            ? frame
                            : frame.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.width() <= 0 || grey.height() <= 0)
        return;

    // Borrows the pixels of grey without copying, which is why the row stride is passed: QImage
    // may pad its rows. The resize below writes into memory of its own, so nothing refers to grey
    // after this call.
    const cv::Mat wrapped(grey.height(), grey.width(), CV_8UC1,
                          const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine()));
    cv::Mat working;
    cv::resize(wrapped, working, kWorkingSize, 0, 0, cv::INTER_AREA);

    // The first frame after a start or reset has nothing to be compared with, so it is only
    // stored: no metrics, no learning and no phase change. The zero focus also keeps the next
    // frame from counting as focus-stable.
    if (prevFrame.empty()) {
        prevFrame = working.clone();
        prevFocus = 0.0;
        return;
    }

    // The order matters: motion is measured against the old prevFrame, so that is replaced only
    // afterwards. Learning comes before the thresholds, which therefore include this frame, and
    // prevFocus is replaced last because updateCounters compares against it.
    currentMetrics = computeSceneMetrics(working);
    prevFrame = working.clone();
    learnBaseline(currentMetrics);
    updateThresholds();
    const bool focusStable = updateCounters();
    advancePhase(focusStable);
    prevFocus = currentMetrics.focus;
}

SceneMetrics SceneLifecycle::computeSceneMetrics(const cv::Mat &frame) const
{
    SceneMetrics m;
    const double pixels = double(frame.total());

    cv::Mat edges;
    cv::Canny(frame, edges, 50, 150, 3, false);
    m.edge = cv::countNonZero(edges) / double(edges.total());

    if (!prevFrame.empty()) {
        cv::Mat difference;
        cv::absdiff(frame, prevFrame, difference);
        m.motion = cv::mean(difference)[0];
    }

    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(frame, mean, stddev);
    m.contrast = stddev[0];

    cv::Mat bright;
    cv::threshold(frame, bright, 240, 255, cv::THRESH_BINARY);
    m.glare = cv::countNonZero(bright) / pixels;

    // The floating-point output keeps the negative responses, which an 8-bit result would clip to
    // zero and so falsify the variance.
    if (!frame.empty() && frame.rows >= 3 && frame.cols >= 3) {
        cv::Mat laplacian;
        cv::Laplacian(frame, laplacian, CV_64F, 3, 1, 0, cv::BORDER_DEFAULT);
        cv::Scalar lapMean;
        cv::Scalar lapStd;
        cv::meanStdDev(laplacian, lapMean, lapStd);
        m.focus = lapStd[0] * lapStd[0];
    }

    // Glare suffices alone: of the 57600 working pixels, 116 brighter than 240 exceed the 0.002
    // share. Otherwise contrast and edges must both be high.
    m.present = m.glare > 0.002 || (m.contrast > 30.0 && m.edge > 0.02);
    return m;
}

// Baselines come only from frames with nothing in view.
void SceneLifecycle::learnBaseline(const SceneMetrics &measured)
{
    if (measured.present || !std::isfinite(measured.motion) || !std::isfinite(measured.focus) ||
        measured.motion < 0.0 || measured.focus < 0.0)
        return;
    if (baselineSamples == 0 || !std::isfinite(motionBaseline) || !std::isfinite(focusBaseline)) {
        motionBaseline = measured.motion;
        focusBaseline = measured.focus;
    } else {
        // The first sample is taken as it is; later ones are blended in, faster while there are
        // few. With a baseline of 1.0 and a measured 2.0, the result is 1.1 during the first 30
        // samples and 1.02 after them.
        const double rate = baselineSamples >= 30 ? 0.02 : 0.1;
        motionBaseline = motionBaseline * (1.0 - rate) + rate * measured.motion;
        focusBaseline = focusBaseline * (1.0 - rate) + rate * measured.focus;
    }
    ++baselineSamples;
}

void SceneLifecycle::updateThresholds()
{
    SceneMetrics &m = currentMetrics;
    m.noise = motionBaseline;
    m.focusBase = focusBaseline;
    // The fixed floors keep a very still scene from making the thresholds oversensitive. Noise of
    // 0.3 gives the floors 1 and 4, while noise of 1.0 gives 2 and 5.
    m.motionLow = std::max(2.0 * m.noise, 1.0);
    m.motionHigh = std::max(5.0 * m.noise, 4.0);
    m.focusThreshold = std::max(3.0 * m.focusBase, 50.0);
    m.baselineN = baselineSamples;
}

// Returns whether this frame is focus-stable.
bool SceneLifecycle::updateCounters()
{
    const SceneMetrics &m = currentMetrics;
    // Both counts are runs of consecutive frames. Motion between the two thresholds is neither
    // quiet nor busy and sets both to zero.
    quietFrames = m.motion < m.motionLow ? quietFrames + 1 : 0;
    busyFrames = m.motion > m.motionHigh ? busyFrames + 1 : 0;
    // The tolerance is relative: at a focus of 200 the change must stay under 10. Below a focus of
    // 1 it stays at 0.05.
    const bool focusStable =
        prevFocus > 0.0 && std::abs(m.focus - prevFocus) < 0.05 * std::max(m.focus, 1.0);
    focusStableFrames = focusStable ? focusStableFrames + 1 : 0;
    return focusStable;
}

void SceneLifecycle::advancePhase(bool focusStable)
{
    const SceneMetrics &m = currentMetrics;
    const bool edges = m.edge > 0.01; // NaN counts as no edges
    // At most one transition happens per frame, and setPhase clears the runs, so each phase has to
    // collect its own quiet or busy frames. Where several conditions hold, the first one tested
    // wins, for example lost edges before motion in Stabilizing.
    switch (phase) {
    case Phase::Empty:
        if (edges)
            setPhase(Phase::Arriving);
        break;
    case Phase::Arriving:
        if (!edges)
            setPhase(Phase::Empty);
        else if (quietFrames >= 3)
            setPhase(Phase::Stabilizing);
        break;
    case Phase::Stabilizing:
        if (!edges)
            setPhase(Phase::Empty);
        else if (busyFrames >= 2)
            setPhase(Phase::Arriving);
        else if (focusStable && focusStableFrames >= 2 && m.focus >= m.focusThreshold)
            setPhase(Phase::Stable);
        break;
    case Phase::Stable:
        // Losing the edges alone does not end Stable; only motion does.
        if (busyFrames >= 2)
            setPhase(Phase::Departing);
        break;
    case Phase::Decoded:
        if (busyFrames >= 2 || !edges)
            setPhase(Phase::Departing);
        break;
    case Phase::Departing:
        if (!edges)
            setPhase(Phase::Empty);
        else if (quietFrames >= 3)
            setPhase(Phase::Stable);
        break;
    }
}

void SceneLifecycle::setPhase(Phase next)
{
    if (next == phase)
        return;
    const Phase previous = phase;
    phase = next;
    quietFrames = 0;
    busyFrames = 0;
    focusStableFrames = 0;
    const SceneMetrics &m = currentMetrics;
    qDebug() << "SceneLifecycle:" << int(previous) << "→" << int(next) << " edge=" << m.edge
             << " motion=" << m.motion << "(noise=" << m.noise << " thr=" << m.motionLow << "/"
             << m.motionHigh << ")"
             << " focus=" << m.focus << "(base=" << m.focusBase << " thr=" << m.focusThreshold
             << ")"
             << " baselineN=" << m.baselineN;
    // Emitted last, so a directly connected slot finds the phase and counters already updated.
    emit phaseChanged(next, previous);
}

void SceneLifecycle::markDecoded()
{
    if (phase == Phase::Stable)
        setPhase(Phase::Decoded);
}

void SceneLifecycle::reset()
{
    // Saving has to come before the fields are cleared and loading after, or the learned values
    // would be lost. If nothing usable is stored, the baselines stay at zero and learning starts
    // over.
    saveBaseline();
    const Phase previous = phase;
    phase = Phase::Empty;
    prevFrame.release();
    prevFocus = 0.0;
    quietFrames = 0;
    busyFrames = 0;
    focusStableFrames = 0;
    motionBaseline = 0.0;
    focusBaseline = 0.0;
    baselineSamples = 0;
    currentMetrics = SceneMetrics{};
    if (previous != Phase::Empty)
        emit phaseChanged(Phase::Empty, previous);
    loadBaseline();
}

void SceneLifecycle::setSceneKey(const QString &cameraId)
{
    // Saves under the old key first. The baselines are then cleared before the key changes,
    // because reset saves again and would otherwise write the old camera's values under the new
    // key; with zero samples that save does nothing.
    saveBaseline();
    motionBaseline = 0.0;
    focusBaseline = 0.0;
    baselineSamples = 0;
    sceneKey = cameraId;
    reset();
}

void SceneLifecycle::saveBaseline()
{
    if (sceneKey.isEmpty() || baselineSamples < kSamplesForSave ||
        !usableBaseline(motionBaseline, focusBaseline))
        return;
    const QString prefix = baselinePrefix(sceneKey);
    QSettings settings;
    settings.setValue(prefix + QStringLiteral("motion"), motionBaseline);
    settings.setValue(prefix + QStringLiteral("focus"), focusBaseline);
    settings.setValue(prefix + QStringLiteral("samples"), baselineSamples);
}

void SceneLifecycle::loadBaseline()
{
    if (sceneKey.isEmpty())
        return;
    const QString prefix = baselinePrefix(sceneKey);
    const QSettings settings;
    const QString motionKey = prefix + QStringLiteral("motion");
    const QString focusKey = prefix + QStringLiteral("focus");
    // Each early return leaves the baselines as they were, so a missing, unreadable or unusable
    // entry counts as no entry.
    if (!settings.contains(motionKey) || !settings.contains(focusKey))
        return;
    bool motionOk = false;
    bool focusOk = false;
    const double motion = settings.value(motionKey).toDouble(&motionOk);
    const double focus = settings.value(focusKey).toDouble(&focusOk);
    if (!motionOk || !focusOk || !usableBaseline(motion, focus))
        return;
    motionBaseline = motion;
    focusBaseline = focus;
    baselineSamples = kSamplesAfterLoad;
    qDebug() << "SceneLifecycle: loaded baseline for" << sceneKey << " motion=" << motion
             << " focus=" << focus;
}

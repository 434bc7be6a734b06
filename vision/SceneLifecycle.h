#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <opencv2/core.hpp>

// Measurements of one frame (on a 320 x 180 grey copy) with the baselines and thresholds in
// force for it.
struct SceneMetrics
{
    double edge = 0.0;     // fraction of Canny edge pixels
    double motion = 0.0;   // mean absolute difference to the previous frame
    double focus = 0.0;    // variance of the 3 x 3 Laplacian
    double contrast = 0.0; // grey-level standard deviation
    double glare = 0.0;    // fraction of pixels above 240
    bool present = false;  // something is in view
    double noise = 0.0;    // motion baseline
    double focusBase = 0.0;
    double motionLow = 0.0;  // quiet below
    double motionHigh = 0.0; // busy above
    double focusThreshold = 0.0;
    int baselineN = 0; // baseline samples (31 right after a stored baseline was loaded)
};

// Tracks what happens under the lens for the diagnostics display: nothing in view, an item
// arriving, settling, still and sharp, read, leaving. Learns per camera how much motion and
// focus an empty scene shows and keeps that in the settings. GUI thread only.
class SceneLifecycle : public QObject
{
    Q_OBJECT

public:
    enum class Phase : int
    {
        Empty = 0,
        Arriving = 1,
        Stabilizing = 2,
        Stable = 3,
        Decoded = 4,
        Departing = 5,
    };
    Q_ENUM(Phase)

    explicit SceneLifecycle(QObject *parent = nullptr);
    ~SceneLifecycle() override;

    // Saves the baselines, returns to Empty and reloads the stored baselines.
    void reset();
    // Switches the baselines to another camera, then resets.
    void setSceneKey(const QString &cameraId);
    // Stable becomes Decoded; nothing happens in any other phase.
    void markDecoded();

    const SceneMetrics &metrics() const { return currentMetrics; }

signals:
    void phaseChanged(SceneLifecycle::Phase newPhase, SceneLifecycle::Phase prevPhase);

public slots:
    void onFrame(const QImage &frame);

private:
    SceneMetrics computeSceneMetrics(const cv::Mat &frame) const;
    void learnBaseline(const SceneMetrics &measured);
    void updateThresholds();
    bool updateCounters();
    void advancePhase(bool focusStable);
    void setPhase(Phase next);
    void saveBaseline();
    void loadBaseline();

    Phase phase = Phase::Empty;
    cv::Mat prevFrame;
    double prevFocus = 0.0;
    SceneMetrics currentMetrics;
    double motionBaseline = 0.0;
    double focusBaseline = 0.0;
    int baselineSamples = 0;
    QString sceneKey;
    int quietFrames = 0;
    int busyFrames = 0;
    int focusStableFrames = 0;
};

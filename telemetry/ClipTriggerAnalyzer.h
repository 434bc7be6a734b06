#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QtGlobal>

#include <opencv2/core/mat.hpp>

#include <optional>

namespace telemetry {

// Decides from the frames of a scan session when a dataset clip should start and whether
// something is still under the lens. Measures a 160x120 grey copy of the region the decoder
// watches: contrast, motion against the previous frame, strong edges, and edges that rise above a
// slowly learned background. Grey is BT.601 luma (OpenCV's RGB-to-grey weights) of the
// gamma-encoded pixels. Owned by the recorder's worker thread; not thread-safe.
class ClipTriggerAnalyzer
{
public:
    struct Config
    {
        int warmupFrames = 8;
        qint64 recentWindowMs = 2500;
        qint64 staleActivityMs = 12000;
    };

    struct Result
    {
        double motion = 0.0;
        double edgeDensity = 0.0;
        double foreground = 0.0;
        double stddev = 0.0;
        double mean = 0.0;
        bool backgroundReady = false;
        bool foregroundActive = false;
        bool edgeActive = false;
        bool active = false;
        bool triggered = false;
        bool activeOrTriggered = false;
        bool recentGeometry = false;
        bool recentExposure = false;
        bool presence = false;
        bool startClip = false;
        bool roiFromEyepiece = false;
        QRect roi;
    };

    explicit ClipTriggerAnalyzer(const Config &config);

    Result analyze(const QImage &frame, const std::optional<QRect> &eyepieceRoi, qint64 nowMs,
                   bool clipOpen);
    void noteGeometry(qint64 nowMs);
    void noteExposureChange(qint64 nowMs);
    void requireFreshTrigger();
    void reset();
    bool activeState() const { return activeStateFlag; }
    qint64 staleActivityMs() const { return config.staleActivityMs; }

    // The eyepiece region shrunk by 22 % per side, or a centred square of 30 % of the shorter side.
    static QRect analysisRoi(QSize frameSize, const std::optional<QRect> &eyepieceRoi,
                             bool *fromEyepiece);

private:
    bool keepsModel(const QRect &roi, bool fromEyepiece) const;
    void learnBackground(const cv::Mat &strength, double mean);

    Config config;
    cv::Mat previousNormalized;
    cv::Mat backgroundModel;
    double backgroundLevel = 0.0;
    bool backgroundReady = false;
    QRect modelRegion;
    bool modelFromEyepiece = false;
    int consecutiveTriggers = 0;
    int framesSinceReset = 0;
    int framesSameRegion = 0;
    qint64 lastExposureChangeMs = -100000;
    qint64 lastCleanGeometryMs = -100000;
    bool freshTriggerRequired = false;
    bool activeStateFlag = false;
};

// The region of the image as an 8-bit grey matrix; empty when the format cannot be read.
cv::Mat greyOfRegion(const QImage &image, const QRect &region);

} // namespace telemetry

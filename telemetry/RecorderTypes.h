#pragma once

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// The records that travel from the main window through the dataset recorder's queue.
namespace telemetry {

// Fixed at construction; the defaults are what the main window passes.
struct RecorderConfig
{
    double fps = 16.0;
    qint64 minFrameIntervalMs = 140;
    qint64 preRollFrames = 10;
    qint64 undecodedTimeoutMs = 2400;
    qint64 maxClipDurationMs = 35000;
    int minUndecodedClipFrames = 8;
    int minActiveFrames = 4;
    int triggerWarmupFrames = 8;
    qint64 spoolMaxBytes = 524288000;
    int spoolMaxClips = 50;
};

// The capture set-up; the worker keeps the latest and copies it into each sidecar.
struct ClipContext
{
    QString cameraName;
    QString exposurePreset;
    QString machineFpShort;
    QString appVersion;
    QString cameraVid;
    QString cameraPid;
    QString cameraPixelFormat;
    int cameraCount = 0;
    bool uvcOpen = false;
    int uvcExposure = 0;
    bool autoEyepieceRoi = true;
    bool manualRoiActive = false;
    int decoderFastThreads = 0;
    int decoderRescueThreads = 0;
    bool haveLibdmtx = false;
    bool neuralDetectorReady = false;
};

// A confirmed code. The code itself is never written anywhere, only its fingerprint.
struct DecodeEvent
{
    QString code;
    QImage frame;
    QString strategy;
    QString decodePath;
    qint64 timeToDecodeMs = 0;
    std::optional<QRect> eyepieceRoi;
    QList<QPointF> quad;
};

// The decoder's and camera's counters, read once per finished clip.
struct RuntimeMetricsSnapshot
{
    double cameraLiveFps = 0.0;
    quint64 framesReceived = 0;
    quint64 framesProcessed = 0;
    quint64 framesDropped = 0;
    quint64 rescueIdleSkipped = 0;
    quint64 fastAttempts = 0;
    quint64 fastCandidates = 0;
    quint64 fallbackBatches = 0;
    quint64 moduleObservations = 0;
    quint64 fusionAttempts = 0;
    quint64 fusionHits = 0;
    quint64 fusionRejected = 0;
    std::array<quint64, 6> strategyDispatches = {};
    bool neuralDetectorReady = false;
};

// One queued unit of work.
struct RecorderTask
{
    enum Kind
    {
        Context = 0,
        SessionStart = 1,
        SessionStop = 2,
        Frame = 3,
        Geometry = 4,
        ExposureEvent = 5,
        Decoded = 6,
        Flush = 7,
        Shutdown = 8,
    };

    Kind kind = Frame;
    ClipContext context;
    QString text;
    QImage frame;
    std::optional<QRect> eyepieceRoi;
    QList<QPointF> corners;
    int hintKind = 2;
    DecodeEvent decoded;
    qint64 timestampMs = 0;
    quint64 sequence = 0;
};

} // namespace telemetry

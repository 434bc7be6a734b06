#pragma once

#include <QRect>
#include <QSize>

#include <optional>

// Keeps the microscope eyepiece region locked across batches so the field is not searched in
// every frame, and protects it against single bad detections. Pure state: the decoder holds one
// under its state mutex and runs the expensive field search between begin() and finish().
class EyepieceTracker
{
public:
    // What the first, short section decided for one batch.
    struct Snapshot
    {
        std::optional<QRect> locked; // the region locked before this batch
        bool wasLocked = false;
        bool probeDue = false; // a locked region asks for a new search
        int interval = 1;      // probe interval in force for this batch
    };

    // One "eyepiece_roi_probed" report.
    struct ProbeEvent
    {
        bool detected = false;
        QSize frameSize;
        QRect roi; // (0, 0, frame size) when nothing was found
    };

    struct Decision
    {
        std::optional<QRect> region; // what the batch is cropped to
        std::optional<ProbeEvent> event;
    };

    static constexpr int StableProbeInterval = 42;
    static constexpr int StableCount = 16;
    static constexpr int SizeTolerance = 6;
    static constexpr int CandidateTolerance = 12;
    static constexpr int CandidateConfirmations = 3;
    static constexpr int ShrinkLockCount = 3;
    static constexpr int RetryAfterMiss = 4;
    static constexpr qint64 FoundEventIntervalMs = 2000;
    static constexpr qint64 MissEventIntervalMs = 5000;

    // First section. scanZoneValid: the operator's zone takes precedence, so nothing advances.
    Snapshot begin(QSize frameSize, bool scanZoneValid);

    // Whether the batch needs the field search, given the snapshot.
    static bool needsProbe(const Snapshot &snapshot)
    {
        return !snapshot.wasLocked || snapshot.probeDue;
    }

    // Second section: found is the search result (nullopt: no field).
    Decision finish(const Snapshot &snapshot, const std::optional<QRect> &found, QSize frameSize,
                    qint64 nowMs);

    void reset(); // forgets the region; the event clock survives
    std::optional<QRect> lockedRegion() const { return roiLocked ? lockedRoi : std::nullopt; }
    int stableCount() const { return stable; }
    int framesSinceProbe() const { return sinceProbe; }

private:
    Decision accept(const Snapshot &snapshot, const QRect &found, QSize frameSize, qint64 nowMs);

    std::optional<QRect> lockedRoi;
    std::optional<QRect> lastLoggedRoi;
    std::optional<QRect> candidateRoi;
    QSize trackedFrameSize;
    QSize referenceSize;
    int stable = 0;
    int candidateCount = 0;
    bool roiLocked = false;
    int sinceProbe = 0;
    qint64 lastProbeLogMs = -1;
};

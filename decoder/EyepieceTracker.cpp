/*
 * Decides for each batch whether to search for the field again and which region to crop to.
 * begin() advances the probe counter and takes a snapshot; finish() weighs the search result
 * against the reference size and either keeps the old region or passes the new one to accept(),
 * which alone sets the lock. Growth wins at once, while shrinking needs repeated evidence.
 * finish() must get the snapshot from the same batch's begin().
 */
#include "decoder/EyepieceTracker.h"

#include <algorithm>
#include <cstdlib>

namespace {

bool within(const QRect &a, const QRect &b, int tolerance, bool inclusive)
{
    // At a tolerance of 6, a difference of exactly 6 matches only when inclusive.
    const auto close = [&](int u, int v) {
        const int d = std::abs(u - v);
        return inclusive ? d <= tolerance : d < tolerance;
    };
    return close(a.x(), b.x()) && close(a.y(), b.y()) && close(a.width(), b.width()) &&
           close(a.height(), b.height());
}

} // namespace

EyepieceTracker::Snapshot EyepieceTracker::begin(QSize frameSize, bool scanZoneValid)
{
    // A new camera resolution makes the old region meaningless.
    if (trackedFrameSize.isValid() && trackedFrameSize != frameSize)
        reset();

    Snapshot snapshot;
    snapshot.locked = lockedRoi;
    snapshot.wasLocked = roiLocked;
    if (scanZoneValid)
        return snapshot;

    if (roiLocked) {
        ++sinceProbe;
        // Until 16 detections agree, every batch probes; after that, every 42nd does.
        snapshot.interval = stable >= StableCount ? StableProbeInterval : 1;
        if (sinceProbe >= snapshot.interval) {
            snapshot.probeDue = true;
            sinceProbe = 0;
        }
    } else {
        sinceProbe = 0;
    }
    return snapshot;
}

EyepieceTracker::Decision EyepieceTracker::finish(const Snapshot &snapshot,
                                                  const std::optional<QRect> &found,
                                                  QSize frameSize, qint64 nowMs)
{
    Decision decision;
    // A miss never drops a lock or lowers stable. With interval 42 the counter goes back to 38, so
    // the fourth batch from now probes again; with interval 1 it goes to 0 and the next one does.
    if (!found) {
        if (roiLocked) {
            // A stable region is searched again a few batches later, a settling one at once.
            if (snapshot.probeDue)
                sinceProbe = std::max(snapshot.interval - RetryAfterMiss, 0);
            decision.region = snapshot.locked;
            return decision;
        }
        if (lastProbeLogMs == -1 || nowMs - lastProbeLogMs >= MissEventIntervalMs) {
            lastProbeLogMs = nowMs;
            decision.event =
                ProbeEvent{false, frameSize, QRect(0, 0, frameSize.width(), frameSize.height())};
        }
        return decision;
    }

    const QRect d = *found;
    if (!roiLocked || !referenceSize.isValid()) {
        referenceSize = d.size();
        stable = 1;
        return accept(snapshot, d, frameSize, nowMs);
    }

    const QSize s = referenceSize;
    if (d.width() > s.width() + SizeTolerance || d.height() > s.height() + SizeTolerance) {
        // The field grew: trust it at once, but settle again.
        referenceSize = s.expandedTo(d.size());
        stable = 1;
        return accept(snapshot, d, frameSize, nowMs);
    }
    if (d.width() >= s.width() - SizeTolerance && d.height() >= s.height() - SizeTolerance) {
        // The reference keeps the largest size seen, so small losses cannot add up: against a
        // width of 300, 296 passes and leaves 300 in place, while 293 counts as smaller.
        referenceSize = s.expandedTo(d.size());
        ++stable;
        return accept(snapshot, d, frameSize, nowMs);
    }

    // A smaller field is often a glare blob or a partial view: it must repeat before it wins.
    decision.region = snapshot.locked;
    // From three agreeing detections on, smaller fields are ignored until growth or a reset lowers
    // stable.
    if (stable >= ShrinkLockCount)
        return decision;
    // Each candidate is compared with the one before it, so a slow drift still counts. A miss in
    // between does not restart the count, but any accepted region does.
    if (candidateRoi && within(*candidateRoi, d, CandidateTolerance, true))
        ++candidateCount;
    else
        candidateCount = 1;
    candidateRoi = d;
    if (candidateCount < CandidateConfirmations)
        return decision;
    referenceSize = d.size();
    // Closes the shrink path again at once; 13 more agreeing detections reach the long probe
    // interval.
    stable = ShrinkLockCount;
    return accept(snapshot, d, frameSize, nowMs);
}

EyepieceTracker::Decision EyepieceTracker::accept(const Snapshot &snapshot, const QRect &found,
                                                  QSize frameSize, qint64 nowMs)
{
    candidateCount = 0;
    candidateRoi.reset();

    bool event = true;
    // A first lock is always reported. Later ones are compared with the last reported region, not
    // the last locked one, so drifting 2 px at a time becomes reportable at 6 px. A change held
    // back by the clock stays pending, because lastLoggedRoi is left alone.
    if (snapshot.wasLocked) {
        if (lastLoggedRoi && within(*lastLoggedRoi, found, SizeTolerance, false))
            event = false;
        else
            event = lastProbeLogMs == -1 || nowMs - lastProbeLogMs >= FoundEventIntervalMs;
    }

    Decision decision;
    if (event) {
        lastLoggedRoi = found;
        lastProbeLogMs = nowMs;
        decision.event = ProbeEvent{true, frameSize, found};
    }
    lockedRoi = found;
    trackedFrameSize = frameSize;
    roiLocked = true;
    sinceProbe = 0;
    decision.region = found;
    return decision;
}

void EyepieceTracker::reset()
{
    lockedRoi.reset();
    lastLoggedRoi.reset();
    candidateRoi.reset();
    trackedFrameSize = QSize();
    referenceSize = QSize();
    stable = 0;
    candidateCount = 0;
    roiLocked = false;
    sinceProbe = 0;
}

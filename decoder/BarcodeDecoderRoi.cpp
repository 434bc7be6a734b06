// Eyepiece region tracking in batch preparation.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/DecoderEvents.h"

#include <QDebug>
#include <QJsonObject>
#include <QMutexLocker>

namespace {

// Writes the same numbers to the event log and the debug output. The caller has already released
// stateMutex, so logging does not hold up other users of the tracker.
void logProbe(const EyepieceTracker::ProbeEvent &event, const QString &scanSessionId)
{
    const QJsonObject fields{
        {QStringLiteral("session"), scanSessionId},
        {QStringLiteral("detected"), event.detected},
        {QStringLiteral("frameWidth"), event.frameSize.width()},
        {QStringLiteral("frameHeight"), event.frameSize.height()},
        {QStringLiteral("roiX"), event.roi.x()},
        {QStringLiteral("roiY"), event.roi.y()},
        {QStringLiteral("roiWidth"), event.roi.width()},
        {QStringLiteral("roiHeight"), event.roi.height()},
    };
    decoderevents::logEvent(QStringLiteral("eyepiece_roi_probed"), fields);
    qDebug().noquote() << QStringLiteral("[roi] eyepiece_probed detected=%1 frame=%2x%3 "
                                         "roi=%4,%5 %6x%7")
                              .arg(event.detected ? QStringLiteral("Y") : QStringLiteral("N"))
                              .arg(event.frameSize.width())
                              .arg(event.frameSize.height())
                              .arg(event.roi.x())
                              .arg(event.roi.y())
                              .arg(event.roi.width())
                              .arg(event.roi.height());
}

} // namespace

// Works in two locked steps with the slow search between them: begin takes a snapshot, finish
// turns the search result into a decision. A default result means that no eyepiece region applies;
// Abandoned means that the batch went out of date during the search.
BarcodeDecoder::RoiStep BarcodeDecoder::trackEyepiece(const BatchPtr &batch)
{
    if (!autoEyepieceRoiOn.load())
        return {};
    const QSize frameSize = batch->frame.size();

    EyepieceTracker::Snapshot snapshot;
    {
        QMutexLocker locker(&stateMutex);
        const bool zoneValid = manualRoi.isValid() && !manualRoi.isNull();
        snapshot = eyepiece.begin(frameSize, zoneValid);
        // A manual zone takes precedence over the eyepiece, but the tracker has been told of it by
        // then.
        if (zoneValid)
            return {};
    }
    // Relies on the locked region being set whenever no probe is needed, as it is dereferenced
    // without a test.
    if (!EyepieceTracker::needsProbe(snapshot))
        return {RoiStep::Region, *snapshot.locked};

    // The field search is the expensive part; it runs without any lock.
    const std::optional<QRect> found = eyepieceRoi(batch->frame);
    if (!isCurrent(*batch))
        return {RoiStep::Abandoned, QRect()};
    // An invalid rectangle counts as nothing found, so finish receives a valid field or none.
    const std::optional<QRect> field = found && found->isValid() ? found : std::optional<QRect>();

    EyepieceTracker::Decision decision;
    {
        QMutexLocker locker(&stateMutex);
        // Tracking can be switched off during the search; the result is then dropped before it
        // reaches the tracker.
        if (!autoEyepieceRoiOn.load())
            return {};
        decision = eyepiece.finish(snapshot, field, frameSize, statsNow());
    }
    if (decision.event)
        logProbe(*decision.event, batch->sessionId);
    if (!decision.region)
        return {};
    return {RoiStep::Region, *decision.region};
}

void BarcodeDecoder::resetRoiState()
{
    // The lock keeps a reset out of begin and finish, though it can still fall between the two.
    QMutexLocker locker(&stateMutex);
    eyepiece.reset();
}

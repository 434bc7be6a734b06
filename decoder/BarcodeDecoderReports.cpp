// Candidate confirmation and the reports that travel to the GUI thread.

#include "decoder/BarcodeDecoder.h"

#include "decoder/BarcodeDecoderBatch.h"
#include "decoder/BarcodeDecoderDeps.h"
#include "decoder/CorrectionMargin.h"
#include "decoder/DecoderEvents.h"

#include <QDebug>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

using dmx::PreprocessStrategy;

// Holds everything confirmDecode needs by value, because submitCandidate queues the report and
// returns before it runs. The batch travels along for its frame, timer and session numbers.
struct BarcodeDecoder::Confirmation
{
    BatchPtr batch;
    QString text;
    PreprocessStrategy strategy = PreprocessStrategy::Raw;
    bool partial = false;
    bool fusion = false;
    bool neural = false;
    // In frame coordinates, after the batch's region offset has been added. The list stays empty
    // when there is no grid or when the strategy's coordinates do not map back to the frame.
    QList<QPointF> corners;
    std::optional<DecodeMetadata> metadata;
    // The correction that was actually judged: the vote's own figure when the vote supplied one,
    // otherwise the reading's.
    CorrectionUse correction;
};

namespace {

QList<QPointF> cornerList(const GridObservation &grid)
{
    return QList<QPointF>(grid.corners.begin(), grid.corners.end());
}

// The kind numbers are the ones publishGeometry receives; any other number gives a null label.
QString gridLabel(int kind, const ModuleGrid &grid)
{
    const QString size = QStringLiteral("%1x%2").arg(grid.rows).arg(grid.cols);
    switch (kind) {
    case 0:
        return QStringLiteral("DM clean %1").arg(size);
    case 1:
        return QStringLiteral("DM geometry %1").arg(size);
    case 2:
        return QStringLiteral("DM rejected %1").arg(size);
    default:
        return QString();
    }
}

// Two errors and one erasure against a capacity of 12 print as "2e+1x/12".
QString correctionText(const std::optional<CorrectionUse> &use)
{
    if (!use)
        return QStringLiteral("unknown");
    return QStringLiteral("%1e+%2x/%3").arg(use->errors).arg(use->erasures).arg(use->capacity);
}

} // namespace

// Takes a reading through the margin test, the vote or consensus, and the check against its own
// frame. True means that the batch's session has a confirmed text, from this call or an earlier
// one. False covers a refused reading, one that still lacks support, and a batch that is no longer
// current.
bool BarcodeDecoder::submitCandidate(const BatchPtr &batch, const dmx::DecodeOutcome &outcome,
                                     PreprocessStrategy strategy, bool fusionFlag, bool neural)
{
    // Cheap refusals come before the lock. The currency test is repeated under the lock, since the
    // session can change while this thread waits.
    if (outcome.text.isEmpty() || !isUin(outcome.text) || !batch || !isCurrent(*batch))
        return false;
    // Near the limit of its error correction a reading may be a miscorrection, and the same
    // damaged mark repeats it in every frame: such a reading neither confirms nor votes.
    if (!outcome.correction || !withinCorrectionMargin(*outcome.correction)) {
        qDebug().noquote() << QStringLiteral("BarcodeDecoder: reading held back | strategy %1 | "
                                             "corrected=%2 | batch=%3")
                                  .arg(neural ? QStringLiteral("Neural")
                                              : QString::fromLatin1(dmx::strategyName(strategy)))
                                  .arg(correctionText(outcome.correction))
                                  .arg(batch->batchId);
        return false;
    }

    QString confirmed;
    // The margin test above has already returned for a reading without a correction, so the
    // optional holds a value here.
    CorrectionUse correction = *outcome.correction;
    {
        // The test of confirmedSession, the vote and the store form one step under this mutex.
        // Without it, two threads could each find the session open and both confirm it.
        QMutexLocker locker(&decisionMutex);
        if (!isCurrent(*batch))
            return false;
        // The session already has its text. This batch is marked decoded so that it reports no
        // miss, and no second confirmation is queued.
        if (confirmedSession.load() == batch->session) {
            batch->decoded.store(true);
            return true;
        }
        // Set even if the reading ends up unconfirmed: a batch that put forward an acceptable
        // reading is not a miss, and missStillValid tests this flag.
        batch->candidateSubmitted.store(true);
        const int current = decoderSession.load();
        if (outcome.partial) {
            // The grid goes with the reading when one was sampled, so that the vote has something
            // to measure its text against.
            std::optional<ModuleGrid> sampled;
            if (outcome.grid)
                sampled = outcome.grid->grid;
            const DecodeConsensus::VoteResult vote = consensus->votePartialReading(
                {outcome.text, outcome.correction, std::move(sampled)}, batch->session, current,
                batch->batchId);
            confirmed = vote.text;
            if (vote.unsupported)
                qDebug().noquote()
                    << QStringLiteral("BarcodeDecoder: vote held back | no reading within the "
                                      "margin gave its text, no sampled grid measures it | "
                                      "batch=%1")
                           .arg(batch->batchId);
            // The vote's text may differ from this reading's: it carries what was judged.
            if (vote.correction)
                correction = *vote.correction;
        } else {
            confirmed =
                consensus->confirmReading(outcome.text, batch->session, current, batch->batchId);
        }
        // Shown with this batch's frame, the text must be what that frame shows and no nearer
        // text: read by one of its own readers, or near enough a grid it sampled that no other
        // UIN can lie as near unseen, while nothing the frame showed lies as near another UIN.
        if (!confirmed.isEmpty() && !supportedByOwnFrame(*batch, confirmed)) {
            qDebug().noquote() << QStringLiteral(
                                      "BarcodeDecoder: confirmation held back | its frame does not "
                                      "show it | path %1 | batch=%2")
                                      .arg(fusionFlag
                                               ? QStringLiteral("fusion")
                                               : (outcome.partial ? QStringLiteral("vote")
                                                                  : QStringLiteral("reading")))
                                      .arg(batch->batchId);
            // An empty text takes the same exit as an unconfirmed reading, so the session stays
            // open and a later batch can still confirm.
            confirmed.clear();
        }
        if (!confirmed.isEmpty()) {
            // The batch number is stored before the session. publishGeometry reads them without
            // this mutex, session first; in the reverse order it could see the session confirmed
            // beside an old batch number and drop the confirming batch's own hint.
            confirmedBatchId.store(batch->batchId);
            confirmedSession.store(batch->session);
            recentNeuralTexts.clear();
        }
    }
    // The session may have moved on since the lock was released. Its confirmation is then not
    // reported.
    if (confirmed.isEmpty() || !isCurrent(*batch))
        return false;

    // From here on publishGeometry drops this batch's geometry and rejected hints, and a miss
    // already queued for it is discarded.
    batch->decoded.store(true);

    Confirmation confirmation;
    confirmation.batch = batch;
    confirmation.text = confirmed;
    confirmation.strategy = strategy;
    confirmation.partial = outcome.partial;
    confirmation.fusion = fusionFlag;
    confirmation.neural = neural;
    // The grid was found in the batch's region, so its corners need the offset to fit the full
    // frame. Neural readings skip the strategy test.
    if ((neural || cornersMapToFrame(strategy)) && outcome.grid)
        confirmation.corners = shiftCorners(cornerList(*outcome.grid), batch->roiOffset);
    confirmation.metadata = outcome.metadata;
    confirmation.correction = correction;
    // The queued call moves the state update and the signal to this object's thread. It captures a
    // copy because the local is gone by then.
    QMetaObject::invokeMethod(
        this, [this, confirmation] { confirmDecode(confirmation); }, Qt::QueuedConnection);
    ConfirmedFrameObserver observer;
    {
        QMutexLocker locker(&stateMutex);
        // Copied under the lock but called outside it, so that a slow observer does not block
        // stateMutex and one that sets a new observer does not deadlock. It runs on the thread
        // that submitted the candidate, not through the queue.
        observer = confirmedFrameObserver;
    }
    if (observer)
        observer(batch->frame);
    return true;
}

// A call that copied the previous observer just before the change may still run it once
// afterwards.
void BarcodeDecoder::setConfirmedFrameObserver(ConfirmedFrameObserver observer)
{
    QMutexLocker locker(&stateMutex);
    confirmedFrameObserver = std::move(observer);
}

QList<QPointF> BarcodeDecoder::shiftCorners(const QList<QPointF> &corners, QPointF offset)
{
    QList<QPointF> shifted;
    shifted.reserve(corners.size());
    for (const QPointF &point : corners)
        shifted.append(point + offset);
    return shifted;
}

void BarcodeDecoder::confirmDecode(const Confirmation &confirmation)
{
    const BatchPtr &batch = confirmation.batch;
    // Decoding may have stopped or a new session begun while the call was queued. Returning here
    // leaves the counter, lastDecode and the log untouched.
    if (!batch || !started.load() || batch->session != decoderSession.load())
        return;

    // fetch_add returns the old value, so the first confirmation counts as 1.
    const quint64 count = stats.decodes.fetch_add(1) + 1;
    // Includes the time the report spent waiting in the queue.
    const qint64 latency = batch->timer.elapsed();

    QString label;
    QString path;
    // Neural comes first, then fusion, then partial: a reading that is both fused and partial is
    // reported as module_fusion.
    if (confirmation.neural) {
        label = QStringLiteral("Neural");
        path = QStringLiteral("neural_fallback");
    } else {
        label = QString::fromLatin1(dmx::strategyName(confirmation.strategy));
        if (confirmation.fusion)
            path = QStringLiteral("module_fusion");
        else if (confirmation.partial)
            path = QStringLiteral("positional_vote");
        else
            path = QStringLiteral("consensus_or_bypass");
    }

    // Grid size and symbol details are reported only from error-free metadata; otherwise the size
    // is recorded as 0 by 0.
    const bool cleanMetadata = confirmation.metadata && confirmation.metadata->errorFree;
    {
        // All fields change under one lock, so a reader holding stateMutex does not see a mix of
        // two decodes.
        QMutexLocker locker(&stateMutex);
        lastDecode.strategy = label;
        lastDecode.path = path;
        lastDecode.gridRows = cleanMetadata ? confirmation.metadata->gridRows : 0;
        lastDecode.gridColumns = cleanMetadata ? confirmation.metadata->gridColumns : 0;
        lastDecode.latencyMs = latency;
        lastDecode.corners = confirmation.corners;
        lastDecode.correction = confirmation.correction;
    }

    // The fields carry only the length of the text; the text itself goes to logDecodeConfirmed as
    // a separate argument.
    QJsonObject fields{
        {QStringLiteral("session"), batch->sessionId},
        {QStringLiteral("decoderSessionId"), batch->session},
        {QStringLiteral("decodeCount"), static_cast<qint64>(count)},
        {QStringLiteral("latencyMs"), latency},
        {QStringLiteral("strategy"), label},
        {QStringLiteral("path"), path},
        {QStringLiteral("partial"), confirmation.partial},
        {QStringLiteral("uinLength"), static_cast<int>(confirmation.text.size())},
        {QStringLiteral("correctedErrors"), confirmation.correction.errors},
        {QStringLiteral("correctedErasures"), confirmation.correction.erasures},
        {QStringLiteral("correctionCapacity"), confirmation.correction.capacity},
    };
    if (cleanMetadata) {
        const DecodeMetadata &meta = *confirmation.metadata;
        fields.insert(QStringLiteral("contentType"), meta.contentType);
        fields.insert(QStringLiteral("symbologyIdentifier"), meta.symbologyIdentifier);
        fields.insert(QStringLiteral("errorType"), meta.errorType);
        fields.insert(QStringLiteral("gridRows"), meta.gridRows);
        fields.insert(QStringLiteral("gridColumns"), meta.gridColumns);
    }
    decoderevents::logDecodeConfirmed(fields, confirmation.text);

    const int strategyNumber = confirmation.neural ? static_cast<int>(PreprocessStrategy::Raw)
                                                   : static_cast<int>(confirmation.strategy);
    qDebug() << "BarcodeDecoder: CONFIRMED in" << latency << "ms"
             << "| strategy" << strategyNumber << "| via"
             << (confirmation.partial ? "positional vote" : "consensus/bypass")
             << "| total=" << count << "| len=" << confirmation.text.size()
             << "| corrected=" << qPrintable(correctionText(confirmation.correction));

    // Emitted last and without a lock, so a directly connected slot finds lastDecode already
    // describing this decode and can take stateMutex itself.
    emit barcodeFound(confirmation.text, batch->frame);
}

// Sends a grid outline to the GUI, filtered so that late or weaker hints do not replace better
// ones. Kind 0 is a clean grid and passes more of the tests than geometry (1) or rejected (2)
// hints.
void BarcodeDecoder::publishGeometry(const BatchPtr &batch, const GridObservation &grid, int kind)
{
    if (!batch || !isCurrent(*batch))
        return;
    if (kind != 0 && batch->decoded.load())
        return;
    // Once the session is confirmed, only the confirming batch may still show its grid.
    if (confirmedSession.load() == batch->session && confirmedBatchId.load() != batch->batchId)
        return;

    // Raises the shared number to the highest batch seen; a failed exchange reloads `previous` and
    // the loop tests again. With 7 stored, batch 9 writes 9 and passes with `previous` at 7; with
    // 9 stored, batch 7 leaves the loop at once and the next test drops its hint unless it is
    // clean.
    quint64 previous = newestGeometryBatch.load();
    while (previous < batch->batchId &&
           !newestGeometryBatch.compare_exchange_weak(previous, batch->batchId)) {
    }
    // A geometry or rejected hint of an older batch must not replace a newer batch's hint.
    if (kind != 0 && batch->batchId < previous)
        return;

    DetectionGeometryHint hint;
    hint.corners = shiftCorners(cornerList(grid), batch->roiOffset);
    hint.kind = kind;
    hint.label = gridLabel(kind, grid.grid);
    hint.session = batch->session;

    QMetaObject::invokeMethod(
        this,
        [this, batch, hint] {
            // The session and confirmation tests are repeated because both can change while the
            // hint waits in the queue.
            const int session = decoderSession.load();
            if (!started.load() || batch->session != session)
                return;
            if (confirmedSession.load() == session && confirmedBatchId.load() != batch->batchId)
                return;
            emit geometryObserved(hint);
        },
        Qt::QueuedConnection);
}

void BarcodeDecoder::clearGeometry(int session)
{
    // On the object's own thread the signal goes out at once; from other threads it is queued, and
    // the session is compared when the call runs, so a request for an ended session clears
    // nothing.
    if (QThread::currentThread() == thread()) {
        if (session == decoderSession.load())
            emit geometryCleared();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            if (session == decoderSession.load())
                emit geometryCleared();
        },
        Qt::QueuedConnection);
}

bool BarcodeDecoder::missStillValid(const BatchContext &batch) const
{
    // Read once, so that the batch and the confirmation are compared with the same session number.
    const int session = decoderSession.load();
    return started.load() && batch.session == session && !batch.decoded.load() &&
           confirmedSession.load() != session && !batch.candidateSubmitted.load();
}

void BarcodeDecoder::postMiss(const BatchPtr &batch)
{
    // A batch in which no decode was attempted reports no miss.
    if (!batch || !batch->attempted.load() || !missStillValid(*batch))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, batch] {
            // Another batch may have confirmed the session, or this one may have submitted a
            // candidate, after the miss was queued.
            if (!missStillValid(*batch))
                return;
            qDebug() << "<< decode batch: miss in" << batch->timer.elapsed() << "ms";
            emit decodeMissed();
        },
        Qt::QueuedConnection);
}

#pragma once

#include "decoder/DecodeRecords.h"
#include "decoder/EyepieceTracker.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QThreadPool>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DecodeConsensus;
class FrameStack;
class ModuleFusion;
class NeuralDataMatrixDetector;
struct NeuralDetectionResult;
namespace cv {
class Mat;
}

// Where a symbol was seen, for the live-view overlay and the dataset recorder.
struct DetectionGeometryHint
{
    QList<QPointF> corners; // camera-frame coordinates, in the reader's order
    int kind = 2;           // 0 clean, 1 geometry, 2 rejected
    QString label;
    int session = 0;
};
Q_DECLARE_METATYPE(DetectionGeometryHint)

// The last confirmed result, as the main window shows and records it.
struct LastDecodeInfo
{
    QString strategy;
    QString path;
    int gridRows = 0;
    int gridColumns = 0;
    qint64 latencyMs = 0;
    QList<QPointF> corners;
    CorrectionUse correction; // what the confirmed reading's error correction spent
};

// Threads of the fast and rescue pools for the decoder's threads argument; below 1 they follow
// the number of logical cores.
struct DecoderPoolSizes
{
    int fast;
    int rescue;
};
DecoderPoolSizes decoderPoolSizes(int threads, int logicalCores);

// Reads DataMatrix UINs from camera frames. Lives on the GUI thread; every frame it takes becomes
// a batch that runs on the fast pool (Raw, then Elongated/BrightROI/DeGlare) and, when that finds
// nothing, on the rescue pool (LibDmtx, DotPeen, neural). Results come back as queued calls, so
// all signals are emitted on the decoder's thread, and at most once per decoder session a UIN.
class BarcodeDecoder : public QObject
{
    Q_OBJECT

public:
    using DecodeFunction =
        std::function<dmx::DecodeOutcome(const QImage &, dmx::PreprocessStrategy)>;
    // Milliseconds from an arbitrary start; replaces the decoder's clocks (votes, fusion,
    // tracking events, stats lines) in tests. Set it before start().
    using Clock = std::function<qint64()>;
    // Builds the neural rescue detector on its first use; tests hand in their own.
    using NeuralDetectorFactory = std::function<std::unique_ptr<NeuralDataMatrixDetector>()>;
    // Told, on the worker thread that confirmed a code, the frame barcodeFound will carry, right
    // after the confirmation was queued for the decoder's thread: a receiver can start work on
    // that frame before the signal arrives. It must be quick and thread-safe.
    using ConfirmedFrameObserver = std::function<void(const QImage &frame)>;

    enum BatchStage : int
    {
        New = 0,
        Prepared = 1,
        FastFallback = 2,
        Rescue = 3,
        Done = 4
    };

    struct BatchContext;

    explicit BarcodeDecoder(int threads = -1, QObject *parent = nullptr);
    BarcodeDecoder(int threads, QObject *parent, DecodeFunction decodeFn);
    ~BarcodeDecoder() override;

    BarcodeDecoder(const BarcodeDecoder &) = delete;
    BarcodeDecoder &operator=(const BarcodeDecoder &) = delete;

    static dmx::DecodeOutcome defaultDecode(const QImage &image, dmx::PreprocessStrategy strategy);
    // The same readers as on a machine where reading takes no time, for measurement: the
    // dot-peen and small-symbol budgets and libdmtx's search never run out, so the answer does
    // not depend on the machine's load. zxing keeps its own short allowance for locating symbols
    // it saw but could not decode: without it a run takes four times as long.
    static dmx::DecodeOutcome timelessDecode(const QImage &image, dmx::PreprocessStrategy strategy);

    void start();
    void stop();
    void resetSession(bool keepRoi);

    void setAutoEyepieceRoi(bool on);
    void setRescueThrottle(bool on);
    void setManualRoi(const QRect &zone);
    void setSessionId(const QString &id);
    void setFrameStackSuspended(bool suspended);

    bool autoEyepieceRoi() const { return autoEyepieceRoiOn.load(); }
    std::optional<QRect> currentRoi() const;
    LastDecodeInfo lastDecodeInfo() const;
    int fastThreadCount() const { return fastCount; }
    int rescueThreadCount() const { return rescuePool.maxThreadCount(); }
    int decoderSessionId() const { return decoderSession.load(); }
    bool neuralDetectorReady() const { return neuralReady.load(); }

    quint64 framesReceived() const { return stats.received.load(); }
    quint64 framesIdle() const { return stats.idle.load(); }
    quint64 framesProcessed() const { return stats.processed.load(); }
    quint64 framesDropped() const { return stats.dropped.load(); }
    quint64 decodes() const { return stats.decodes.load(); }
    quint64 fastAttempts() const { return stats.fastAttempts.load(); }
    quint64 fastCandidates() const { return stats.fastCandidates.load(); }
    quint64 fallbackBatches() const { return stats.fallbackBatches.load(); }
    quint64 rescueSkipped() const { return stats.rescueSkipped.load(); }
    quint64 moduleObservations() const { return stats.moduleObservations.load(); }
    quint64 fusionAttempts() const { return stats.fusionAttempts.load(); }
    quint64 fusionHits() const { return stats.fusionHits.load(); }
    // Neural runs that read the awaited text again near the last weak reading.
    quint64 nearSightingReads() const { return stats.nearSightingReads.load(); }
    // Of those, the ones read by the grid fitted where it lay, with no search.
    quint64 placeSightingReads() const { return stats.placeSightingReads.load(); }
    quint64 fusionRejected() const { return stats.fusionRejected.load(); }
    quint64 strategyDispatches(int strategy) const;
    double dropRatio() const;

    // True while any work item is queued or running (or a rescue batch waits). Benchmarks and
    // tests use it to feed the next frame only when the decoder has nothing left to do.
    bool isBusy() const { return activeWorkers.load() > 0; }
    // Blocks until both pools ran out of work; for shutdown and tests. It also ends the pool
    // threads, so frames fed later start new ones: a running camera feed polls isBusy() instead.
    void waitForIdle();
    // Blocks until the fast pool ran out of work: every admitted batch has ended its fast stage
    // and been handed to the rescue stage, parked or finished. For tests.
    void waitForFastStages() { fastPool.waitForDone(); }

    void setClock(Clock clock);
    // Replaces the built-in detector; takes effect only before the first neural run.
    void setNeuralDetectorFactory(NeuralDetectorFactory factory);
    void setConfirmedFrameObserver(ConfirmedFrameObserver observer);

signals:
    void barcodeFound(QString text, QImage frame);
    void geometryObserved(DetectionGeometryHint hint);
    void geometryCleared();
    void decodeMissed();

public slots:
    void processFrame(QImage frame);
    void processPriorityFrame(QImage frame);

private:
    using BatchPtr = std::shared_ptr<BatchContext>;

    // Admission and stages.
    void submitFrame(const QImage &frame, bool priority);
    void startBatch(const QImage &frame, int session, bool priority, bool holdsSlot);
    void releaseBatchSlot(int session);
    void dropWaitingFrame();
    BatchPtr createBatch(int session, quint64 batchId, const QString &scanSessionId,
                         const QImage &frame, bool priority, bool holdsBatchSlot) const;
    void runPrepareTask(const BatchPtr &batch);
    bool prepareBatch(const BatchPtr &batch);
    void runStrategyTask(const BatchPtr &batch, dmx::PreprocessStrategy strategy, bool fastStage);
    void runStrategy(const BatchPtr &batch, dmx::PreprocessStrategy strategy, bool fastStage);
    void runNeuralTask(const BatchPtr &batch);
    void runNeuralDetector(const BatchPtr &batch);
    bool evaluateNeuralResult(const BatchPtr &batch);
    bool judgeNeuralResult(const BatchPtr &batch, const NeuralDetectionResult &result);
    // A weak reading's rescue stage runs on until its library readers finish, and the next
    // frame's rescue waits for it: that frame, parked meanwhile, is read at once where the
    // reading lay (when it parks, or when the reading is made), so an item held still is
    // confirmed without the wait. The frame searched before the reading is read there too.
    // `current`: the batch whose neural search just ended; none when a frame parks.
    struct SightingPlace;
    void readBatchesAtSighting(const BatchPtr &current);
    void readParkedBatch(const BatchPtr &current);
    // A weak reading made on the last frames of a look has no later frame to repeat it: when no
    // newer frame waits, the frame searched before it is read where the reading lay. `current`:
    // the batch whose neural search just ended; it becomes the one kept for the next reading.
    void readEarlierBatch(const BatchPtr &current);
    // Reads `target` where the sighting lay and judges the reading; once per batch, and not at
    // all when the detector is busy and `wait` is false.
    void readBatchAtSighting(const BatchPtr &target, const SightingPlace &sighting, bool wait);
    bool ensureNeuralDetector(); // under neuralMutex
    std::optional<SightingPlace> sightingPlaceFor(const BatchContext &batch);
    // The grid fitted where the sighting lay, on batch pixels; only the sighting's own text.
    // Under neuralMutex, with the detector ready.
    std::optional<NeuralDetectionResult>
    readAtSighting(const cv::Mat &pixels, const SightingPlace &sighting, QPointF roiOffset);
    static std::unique_ptr<NeuralDataMatrixDetector> createDefaultNeuralDetector();
    bool dispatchFastFallback(const BatchPtr &batch);
    void onWorkerFinished(const BatchPtr &batch);
    void finishFastStage(const BatchPtr &batch);
    bool scheduleRescue(const BatchPtr &batch);
    bool dispatchRescue(const BatchPtr &batch);
    void fuseFrameStack(const BatchPtr &batch);
    void drainPendingRescue();
    void dropPendingRescue();
    void retireParked(const BatchPtr &batch);
    void countDispatch(dmx::PreprocessStrategy strategy);
    void endDecoderSession();
    void noteDroppedFrame();

    // Liveness of a batch (read without locks).
    bool isCurrent(const BatchContext &batch) const;
    bool isLive(const BatchContext &batch) const;

    // Eyepiece tracking.
    struct RoiStep
    {
        enum Kind
        {
            NoRegion,
            Region,
            Abandoned
        } kind = NoRegion;
        QRect region;
    };
    RoiStep trackEyepiece(const BatchPtr &batch);
    void resetRoiState();

    // Reports to the GUI thread.
    struct Confirmation;
    bool submitCandidate(const BatchPtr &batch, const dmx::DecodeOutcome &outcome,
                         dmx::PreprocessStrategy strategy, bool fusion, bool neural);
    static QList<QPointF> shiftCorners(const QList<QPointF> &corners, QPointF offset);
    void confirmDecode(const Confirmation &confirmation);
    void publishGeometry(const BatchPtr &batch, const GridObservation &grid, int kind);
    void clearGeometry(int session);
    void postMiss(const BatchPtr &batch);
    bool missStillValid(const BatchContext &batch) const;

    // Evidence of one mark. What a batch's own image showed (sampled grids, readings within the
    // margin and held back) is kept for judging a confirmation shown with its frame: a text is
    // confirmed only on a frame that backs it (supportedByOwnFrame). A reading of another text
    // restarts fusion, the sightings and the frame stack; the vote keeps its readings (each
    // confirmation still needs its frame's backing). They are pruned to the batch's own only
    // when a grid offered to fusion lies too far from every grid gathered.
    void noteOwnEvidence(const BatchPtr &batch, const std::optional<GridObservation> &grid,
                         const QString &withinMarginText, const QString &heldBackText);
    // A reading of the frame within the margin backs its text, and so does a sampled grid within
    // the text's unique-decoding radius that shows no other UIN as near in another orientation.
    // A grid further out backs it only up to where the search for a nearer UIN is complete
    // (nearerUinSearchComplete), and only when no reading of the frame, held back or not, gave
    // another text and none of its grids shows another UIN as near in any of its orientations
    // (showsAnotherUin). A grid beyond that range backs nothing.
    bool supportedByOwnFrame(const BatchContext &batch,
                             const QString &text) const; // under decisionMutex
    void dropGathered(const BatchContext &batch);        // under decisionMutex
    void restartFrameStack(const BatchPtr &batch);
    // A reading of the fused frame stack that the batch's own image does not support: read the
    // image itself; when it reads another text, the stack holds another mark.
    void checkStackReading(const BatchPtr &batch, dmx::PreprocessStrategy strategy,
                           const QString &text);

    // Grid fusion.
    bool tryFusionDecode(const BatchPtr &batch, const GridObservation &grid,
                         dmx::PreprocessStrategy strategy, bool publish);

    qint64 statsNow() const;
    qint64 fusionNow() const;

    QThreadPool fastPool;
    QThreadPool rescuePool;
    DecodeFunction decodeFn;
    int fastCount = 0;
    Clock testClock;

    std::atomic<bool> autoEyepieceRoiOn{true};
    std::atomic<bool> rescueThrottle{false};
    std::atomic<bool> frameStackSuspended{false};

    mutable QMutex stateMutex;
    QRect manualRoi;
    QString sessionId;
    EyepieceTracker eyepiece;
    LastDecodeInfo lastDecode;
    ConfirmedFrameObserver confirmedFrameObserver;

    std::atomic<bool> started{false};
    std::atomic<int> decoderSession{0};
    std::atomic<int> confirmedSession{-1};
    std::atomic<quint64> confirmedBatchId{0};
    std::atomic<quint64> batchSequence{0};
    std::atomic<int> activeBatchSession{-1};
    // The newest frame refused while the slot was held; it takes the slot when the fast stage
    // ends, so the frame after a slow one is never lost. Claims and releases of the slot are
    // made under waitingMutex so a waiting frame cannot be left behind a free slot.
    QMutex waitingMutex;
    QImage waitingFrame;
    int waitingSession = -1;
    std::atomic<int> activeWorkers{0};
    std::atomic<quint64> newestGeometryBatch{0};
    std::atomic<int> rescueBatchCounter{0};

    QMutex rescueMutex;
    bool rescueRunning = false;
    BatchPtr pendingRescue;
    double pendingRescueSharpness = 0.0;
    BatchPtr lastSearchedBatch; // the newest batch searched by the neural rescue, still live
    qint64 lastSearchedAtMs = 0;

    QMutex decisionMutex;
    std::unique_ptr<DecodeConsensus> consensus;
    std::unique_ptr<ModuleFusion> fusion;
    QString fusedTextCache;
    quint64 fusedTextGeneration = 0;
    std::optional<CorrectionUse> fusedCorrectionCache;
    QString gatheredText; // the text the session's own readings last gave

    QMutex frameStackMutex;
    std::unique_ptr<FrameStack> frameStack;
    int frameStackSession = -1;

    // The neural rescue worker and its detector live here (created on first use under
    // neuralMutex); neuralReady tells whether its models loaded.
    std::mutex neuralMutex;
    NeuralDetectorFactory neuralFactory;                      // guarded by neuralMutex
    std::unique_ptr<NeuralDataMatrixDetector> neuralDetector; // guarded by neuralMutex

    // A weak neural reading waits here for another batch of the session to read it again.
    struct NeuralSighting
    {
        QString text;
        quint64 batchId = 0;
        qint64 timeMs = 0;
        int session = 0;
    };
    QList<NeuralSighting> recentNeuralTexts; // guarded by decisionMutex
    // Where the newest weak reading lay, in frame pixels: the next rescue looks there first.
    struct SightingPlace
    {
        QString text;
        std::array<QPointF, 4> frameCorners{}; // the symbol's corners, top-left first
        qint64 timeMs = 0;
        int session = 0;
        quint64 batchId = 0;
    };
    std::optional<SightingPlace> lastSightingPlace; // guarded by decisionMutex
    std::atomic<bool> neuralReady{false};

    QElapsedTimer neuralClock;
    QElapsedTimer statsClock;
    std::atomic<qint64> statsTimeMs{0};

    struct Counters
    {
        std::atomic<quint64> received{0};
        std::atomic<quint64> idle{0};
        std::atomic<quint64> processed{0};
        std::atomic<quint64> dropped{0};
        std::atomic<quint64> decodes{0};
        std::atomic<quint64> fastAttempts{0};
        std::atomic<quint64> fastCandidates{0};
        std::atomic<quint64> fallbackBatches{0};
        std::atomic<quint64> rescueSkipped{0};
        std::atomic<quint64> moduleObservations{0};
        std::atomic<quint64> fusionAttempts{0};
        std::atomic<quint64> fusionHits{0};
        std::atomic<quint64> nearSightingReads{0};
        std::atomic<quint64> placeSightingReads{0};
        std::atomic<quint64> fusionRejected{0};
        std::array<std::atomic<quint64>, 6> dispatches{};
        void reset();
    } stats;
};

// decode_bench: feeds frame sequences to a BarcodeDecoder the way the camera does.
//
//   decode_bench --make-sets DIR [--items N]     write the synthetic sets under DIR
//   decode_bench --make-scenes DIR [--items N] [--seed N] [--classes a,b] [--jobs N] [--contact]
//                                                write microscope scenes of the second generator
//   decode_bench --make-damage DIR [--items N] [--scene-items N] [--seed N] [--jobs N]
//                                                write damaged UIN symbols (see DamageSets.h)
//   decode_bench --make-neighbour DIR [--items N] [--scene-items N] [--seed N] [--jobs N]
//                                                write marks damaged toward a neighbouring UIN
//   decode_bench --make-swap DIR [--items N] [--seed N] [--jobs N]
//                                                write marks swapped before a confirmation
//                                                (see SwapSets.h)
//   decode_bench --make-neighbour-scratch DIR [--items N] [--seed N] [--jobs N]
//                                                write the next item scratched toward the one
//                                                before (see SwapSets.h)
//   decode_bench --make-deep-scratch DIR [--items N] [--seed N] [--jobs N]
//                                                the same, farther from the next item, and
//                                                A, C, B (see SwapSets.h)
//   decode_bench --make-form-scratch DIR [--items N] [--seed N] [--jobs N]
//                                                B's frame near A in another form (see SwapSets.h)
//   decode_bench --margin-study [--items N] [--seed N]
//                                                wrong readings by correction used (MarginStudy.h)
//   decode_bench ITEMS.jsonl [--pace 30|0] [--still N] [--threads N] [--no-neural]
//                            [--without step,step]   those reading steps switched off
//                            [--virtual-clock]       as on the fastest machine (see below)
//   decode_bench ITEMS.jsonl --trace [--trace-frames N]   every strategy on its own, per frame
//
// Each line of ITEMS.jsonl is {"id", "frames": [paths relative to the file], "expected"?}. Every
// item gets a fresh decoder session. --pace 30 feeds 30 frames per second and lets the decoder
// drop what it cannot take; --pace 0 feeds the next frame when the decoder is idle. A one-frame
// item is shown --still times (default 6). One JSON line per item (with "correction", what the
// confirmed reading's error correction spent: errors, erasures and the symbol's capacity), then a
// summary line, then a summary line per "class" when the items carry one. With REPLAY_TIMELINE set,
// stderr gets one "timeline" line per item (when the decode calls ran; window_replay writes the
// same lines).
//
// With --virtual-clock the decoder's clock stands still while it reads and moves on by one frame
// interval (1000 / pace ms, 30 frames a second for --pace 0) with every frame, which goes in
// when the decoder is idle; the readers' time allowances never run out. The decoder's time
// windows (fusion, votes, sightings) then see every frame as the fastest machine would, and two
// runs give the same texts, paths and times; only the strategy named may differ where the fast
// and the rescue readers finish the same frame together. ms_to_confirm is then virtual time.
//
// The summaries count confirmations by the decoder's path, wrong ones by path, and the
// positional votes whose text no reader gave whole within the correction margin (only the
// library and dot-peen readers are seen; the neural detector's and fusion's readings are not).
// On a mark-swap item the mark before the expected one, confirmed on its own frames (frames_fed
// up to "swap_at"), is counted as "previous_before_swap" and not as a reading; confirmed later,
// on the expected mark's frames, it is wrong and counted as "previous_after_swap" too; on an
// A, B, A item ("back_at"), confirmed once A is back, it is a reading.

#include "DamageSets.h"
#include "MarginStudy.h"
#include "SwapSets.h"
#include "SyntheticSets.h"
#include "Trace.h"

#include "bench/common/BenchItems.h"
#include "bench/common/DecodeTimeline.h"
#include "bench/common/PacedFeed.h"
#include "bench/scenes/ScopeSceneSet.h"

#include "decoder/BarcodeDecoder.h"
#include "decoder/CorrectionMargin.h"
#include "platform/HeapTuning.h"
#include "vision/NeuralDataMatrixDetector.h"
#include "vision/ReadingSteps.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThread>

#include <QSet>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using benchitems::percentile;
using benchitems::printJson;

struct Options
{
    QString itemsFile;
    QString makeSetsDir;
    QString makeScenesDir;
    QString makeDamageDir;
    QString makeNeighbourDir;
    QString makeSwapDir;
    QString makeScratchDir;
    QString makeDeepScratchDir;
    QString makeFormScratchDir;
    bool marginStudy = false;
    int sceneItems = -1;
    int seed = 2025;
    int jobs = 1;
    bool contact = false;
    QStringList classes;
    int items = 24;
    int pace = 30;
    int still = 6;
    int threads = -1;
    bool neural = true;
    std::vector<ReadingStep> without;
    bool trace = false;
    int traceFrames = 1;
    bool virtualClock = false;
};

struct ItemResult
{
    QString id;
    QString cls;
    QString expected;
    bool hasExpected = false;
    QString text;
    int framesFed = 0;
    std::optional<double> msToConfirm;
    QString strategy;
    QString path;
    CorrectionUse correction;
    bool readWhole = false; // a reader gave the confirmed text whole, within the margin
    QString previous;       // mark-swap items: the mark before the expected one
    int swapAt = -1;        // and the expected one's first frame
    int backAt = -1;        // the previous mark's first frame again (A, B, A), else -1
};

// A mark-swap item's previous mark, confirmed while only its own frames had been shown.
bool previousBeforeSwap(const ItemResult &r)
{
    return r.swapAt >= 0 && !r.text.isEmpty() && r.text == r.previous && r.framesFed <= r.swapAt;
}

// The mark under the lens when the item ended: an A, B, A item shows A again from back_at on,
// and A read then is a reading.
const QString &markUnderLens(const ItemResult &r)
{
    return r.swapAt >= 0 && r.backAt >= 0 && r.framesFed > r.backAt ? r.previous : r.expected;
}

const QString kVotePath = QStringLiteral("positional_vote");

// The texts the library and dot-peen readers gave whole within the correction margin during an
// item, to tell a positional vote that assembled a text no reader gave.
class WholeReadings
{
public:
    BarcodeDecoder::DecodeFunction wrap(BarcodeDecoder::DecodeFunction inner)
    {
        return [this, inner = std::move(inner)](const QImage &image,
                                                dmx::PreprocessStrategy strategy) {
            dmx::DecodeOutcome outcome = inner(image, strategy);
            if (isUin(outcome.text) && outcome.correction &&
                withinCorrectionMargin(*outcome.correction)) {
                const std::lock_guard lock(mutex);
                texts.insert(outcome.text);
            }
            return outcome;
        };
    }
    void clear()
    {
        const std::lock_guard lock(mutex);
        texts.clear();
    }
    bool contains(const QString &text) const
    {
        const std::lock_guard lock(mutex);
        return texts.contains(text);
    }

private:
    mutable std::mutex mutex;
    QSet<QString> texts;
};

class Runner
{
public:
    explicit Runner(const Options &options)
        : options(options), decoder(options.threads, nullptr, decodeFunction())
    {
        if (options.virtualClock)
            decoder.setClock([this] { return virtualMs.load(); });
        decoder.setRescueThrottle(true); // as the main window runs it
        if (!options.neural)             // shows what the other strategies read on their own
            decoder.setNeuralDetectorFactory([] { return nullptr; });
        QObject::connect(&decoder, &BarcodeDecoder::barcodeFound, &decoder,
                         [this](const QString &text, const QImage &) {
                             if (!found) {
                                 found = text;
                                 foundAtMs = itemMs();
                                 if (feeding)
                                     feeding->stop();
                             }
                         });
    }

    ItemResult run(const QString &id, const std::vector<QImage> &frames)
    {
        ItemResult result;
        result.id = id;
        found.reset();
        readings.clear();
        // Far beyond every time window of the decoder, so no item sees the one before.
        itemStartMs = virtualMs.load() + 600'000;
        virtualMs.store(itemStartMs);
        decoder.start();
        decoder.resetSession(false);
        clock.start();
        timeline.startItem(clock);

        std::vector<QImage> sequence = frames;
        if (frames.size() == 1)
            sequence.assign(size_t(std::max(options.still, 1)), frames.front());

        if (options.pace > 0 && !options.virtualClock)
            result.framesFed = feedPaced(sequence);
        else
            result.framesFed = feedWhenIdle(sequence);

        if (timelineOn)
            std::fprintf(stderr, "timeline %s %s found=%.1f\n", qPrintable(id),
                         qPrintable(timeline.summary(found ? foundAtMs : -1.0)),
                         found ? foundAtMs : -1.0);
        if (found) {
            result.text = *found;
            result.msToConfirm = foundAtMs;
            const LastDecodeInfo info = decoder.lastDecodeInfo();
            result.strategy = info.strategy;
            result.path = info.path;
            result.correction = info.correction;
            result.readWhole = readings.contains(result.text);
        }
        decoder.stop();
        // Not waitForIdle(): QThreadPool::waitForDone() ends the pool threads, and the next
        // item would pay for starting them again on the GUI thread.
        while (decoder.isBusy())
            QThread::usleep(200);
        QCoreApplication::processEvents();
        return result;
    }

    std::vector<double> submitMs; // time the GUI thread spent handing each frame over

private:
    BarcodeDecoder::DecodeFunction decodeFunction()
    {
        BarcodeDecoder::DecodeFunction readers =
            options.virtualClock ? BarcodeDecoder::DecodeFunction(&BarcodeDecoder::timelessDecode)
                                 : BarcodeDecoder::DecodeFunction(&BarcodeDecoder::defaultDecode);
        readers = readings.wrap(std::move(readers));
        return timelineOn ? timeline.wrap(std::move(readers)) : readers;
    }

    // Milliseconds since the item's first frame, on the clock the decoder runs on.
    double itemMs() const
    {
        if (options.virtualClock)
            return double(virtualMs.load() - itemStartMs);
        return double(clock.nsecsElapsed()) / 1e6;
    }

    qint64 frameTimeMs(int frame) const
    {
        const double intervalMs = 1000.0 / (options.pace > 0 ? options.pace : 30);
        return itemStartMs + std::llround(frame * intervalMs);
    }

    void submit(const QImage &frame)
    {
        QElapsedTimer t;
        t.start();
        decoder.processFrame(frame);
        submitMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    int feedPaced(const std::vector<QImage> &sequence)
    {
        benchitems::PacedFeed feed(1000.0 / options.pace, sequence.size(),
                                   [&](size_t k) { submit(sequence[k]); });
        feeding = &feed;
        // Frames used up: the decoder finishes what it holds and gives its last reports.
        const size_t fed = feed.run(clock, [this] { return !decoder.isBusy(); });
        feeding = nullptr;
        QCoreApplication::processEvents();
        return int(fed);
    }

    int feedWhenIdle(const std::vector<QImage> &sequence)
    {
        int fed = 0;
        for (const QImage &frame : sequence) {
            if (found)
                break;
            if (options.virtualClock)
                virtualMs.store(frameTimeMs(fed));
            submit(frame);
            ++fed;
            // A millisecond apart: polling faster kept a twentieth of a core busy per job.
            while (!found && decoder.isBusy()) {
                QCoreApplication::processEvents();
                QThread::usleep(1000);
            }
            QCoreApplication::processEvents();
        }
        return fed;
    }

    Options options;
    // With REPLAY_TIMELINE set, stderr gets when each item's decode calls ran.
    const bool timelineOn = qEnvironmentVariableIsSet("REPLAY_TIMELINE");
    benchitems::DecodeTimeline timeline;
    WholeReadings readings;
    // With --virtual-clock, the decoder's clock: it moves only when a frame goes in.
    std::atomic<qint64> virtualMs{0};
    qint64 itemStartMs = 0;
    BarcodeDecoder decoder;
    QElapsedTimer clock;
    std::optional<QString> found;
    benchitems::PacedFeed *feeding = nullptr; // while frames go in at a pace
    double foundAtMs = 0.0;
};

std::optional<Options> parse(const QStringList &args)
{
    Options options;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const auto next = [&](int &out) { return benchitems::takeIntArg(args, i, out); };
        if (a == "--make-sets" && i + 1 < args.size())
            options.makeSetsDir = args[++i];
        else if (a == "--make-scenes" && i + 1 < args.size())
            options.makeScenesDir = args[++i];
        else if (a == "--make-damage" && i + 1 < args.size())
            options.makeDamageDir = args[++i];
        else if (a == "--make-neighbour" && i + 1 < args.size())
            options.makeNeighbourDir = args[++i];
        else if (a == "--make-swap" && i + 1 < args.size())
            options.makeSwapDir = args[++i];
        else if (a == "--make-neighbour-scratch" && i + 1 < args.size())
            options.makeScratchDir = args[++i];
        else if (a == "--make-deep-scratch" && i + 1 < args.size())
            options.makeDeepScratchDir = args[++i];
        else if (a == "--make-form-scratch" && i + 1 < args.size())
            options.makeFormScratchDir = args[++i];
        else if (a == "--margin-study")
            options.marginStudy = true;
        else if (a == "--scene-items" && next(options.sceneItems))
            continue;
        else if (a == "--seed" && next(options.seed))
            continue;
        else if (a == "--jobs" && next(options.jobs))
            continue;
        else if (a == "--contact")
            options.contact = true;
        else if (a == "--classes" && i + 1 < args.size())
            options.classes = args[++i].split(',', Qt::SkipEmptyParts);
        else if (a == "--items" && next(options.items))
            continue;
        else if (a == "--pace" && next(options.pace))
            continue;
        else if (a == "--still" && next(options.still))
            continue;
        else if (a == "--threads" && next(options.threads))
            continue;
        else if (a == "--trace")
            options.trace = true;
        else if (a == "--trace-frames" && next(options.traceFrames))
            continue;
        else if (a == "--no-neural")
            options.neural = false;
        else if (a == "--virtual-clock")
            options.virtualClock = true;
        else if (a == "--without" && i + 1 < args.size()) {
            for (const QString &name : args[++i].split(',', Qt::SkipEmptyParts)) {
                ReadingStep step;
                if (!readingStepFromName(name.toStdString(), step))
                    return std::nullopt;
                options.without.push_back(step);
            }
        } else if (!a.startsWith("--") && options.itemsFile.isEmpty())
            options.itemsFile = a;
        else
            return std::nullopt;
    }
    if (options.itemsFile.isEmpty() && options.makeSetsDir.isEmpty() &&
        options.makeScenesDir.isEmpty() && options.makeDamageDir.isEmpty() &&
        options.makeNeighbourDir.isEmpty() && options.makeSwapDir.isEmpty() &&
        options.makeScratchDir.isEmpty() && options.makeDeepScratchDir.isEmpty() &&
        options.makeFormScratchDir.isEmpty() && !options.marginStudy)
        return std::nullopt;
    return options;
}

QJsonObject summarise(const std::vector<ItemResult> &results, const std::vector<double> &submitMs,
                      const Options &options, const QString &cls)
{
    benchitems::ReadTally tally;
    std::map<QString, int> paths, wrongPaths;
    int votesNotReadWhole = 0, negativeOutputs = 0, previousBefore = 0, previousAfter = 0,
        swapItems = 0;
    for (const ItemResult &r : results) {
        if (r.swapAt >= 0)
            ++swapItems;
        if (previousBeforeSwap(r)) {
            ++previousBefore;
            tally.add(r.hasExpected, r.expected, QString(), r.framesFed, std::nullopt);
            continue;
        }
        const QString &expected = markUnderLens(r);
        if (r.swapAt >= 0 && !r.text.isEmpty() && r.text == r.previous && expected != r.previous)
            ++previousAfter;
        tally.add(r.hasExpected, expected, r.text, r.framesFed, r.msToConfirm);
        if (r.text.isEmpty())
            continue;
        if (r.hasExpected && expected.isEmpty())
            ++negativeOutputs;
        ++paths[r.path];
        if (r.hasExpected && r.text != expected)
            ++wrongPaths[r.path];
        if (r.path == kVotePath && !r.readWhole)
            ++votesNotReadWhole;
    }
    const auto counts = [](const std::map<QString, int> &byPath) {
        QJsonObject out;
        for (const auto &[path, n] : byPath)
            out[path] = n;
        return out;
    };
    QJsonObject summary = tally.summary(QStringLiteral("confirm"), options.pace);
    summary["clock"] = options.virtualClock ? "virtual" : "real";
    summary["paths"] = counts(paths);
    summary["wrong_paths"] = counts(wrongPaths);
    summary["votes_not_read_whole"] = votesNotReadWhole;
    summary["negative_outputs"] = negativeOutputs; // counted in "wrong" too
    if (swapItems > 0) {
        summary["previous_before_swap"] = previousBefore; // counted as nothing
        summary["previous_after_swap"] = previousAfter;   // counted in "wrong" too
    }
    // Hand-over times are real time, which would make two virtual-clock runs differ.
    if (!submitMs.empty() && !options.virtualClock) {
        summary["max_submit_ms"] = percentile(submitMs, 1.0);
        summary["p99_submit_ms"] = percentile(submitMs, 0.99);
    }
    if (!cls.isEmpty())
        summary["class"] = cls;
    return summary;
}

int runItems(const Options &options)
{
    benchitems::ItemFile file(options.itemsFile);
    if (!file.open())
        return 2;
    Runner runner(options);
    std::vector<ItemResult> results;
    benchitems::BenchItem item;
    benchitems::ItemFile::Next next;
    while ((next = file.next(item)) == benchitems::ItemFile::Next::Item) {
        ItemResult result = runner.run(item.id, item.frames);
        result.hasExpected = item.hasExpected;
        result.expected = item.expected;
        result.cls = item.cls;
        result.previous = item.previous;
        result.swapAt = item.swapAt;
        result.backAt = item.backAt;
        QJsonObject out{{"id", result.id},
                        {"text", result.text},
                        {"frames_fed", result.framesFed},
                        {"ms_to_confirm", result.msToConfirm ? QJsonValue(*result.msToConfirm)
                                                             : QJsonValue(QJsonValue::Null)},
                        {"strategy", result.strategy},
                        {"path", result.path}};
        if (result.msToConfirm)
            out["correction"] = QJsonObject{{"errors", result.correction.errors},
                                            {"erasures", result.correction.erasures},
                                            {"capacity", result.correction.capacity}};
        if (result.path == kVotePath)
            out["read_whole"] = result.readWhole;
        if (result.swapAt >= 0) {
            out["swap_at"] = result.swapAt;
            if (result.backAt >= 0)
                out["back_at"] = result.backAt;
            if (previousBeforeSwap(result))
                out["previous_before_swap"] = true;
        }
        printJson(out);
        results.push_back(result);
    }
    if (next == benchitems::ItemFile::Next::Error)
        return 2;

    printJson(summarise(results, runner.submitMs, options, QString()));
    std::map<QString, std::vector<ItemResult>> byClass;
    for (const ItemResult &r : results)
        if (!r.cls.isEmpty())
            byClass[r.cls].push_back(r);
    for (const auto &[cls, items] : byClass)
        printJson(summarise(items, {}, options, cls));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The decoder's large image buffers stay on the heap as in the program; window_replay too.
    platform::tuneHeapForLargeImages();
    QGuiApplication app(argc, argv);
    // Decoder debug lines would drown the JSON output.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    const std::optional<Options> options = parse(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr, "usage: decode_bench --make-sets DIR [--items N]\n"
                             "       decode_bench --make-scenes DIR [--items N] [--seed N] "
                             "[--classes a,b] [--jobs N] [--contact]\n"
                             "       decode_bench --make-damage DIR [--items N] "
                             "[--scene-items N] [--seed N] [--jobs N]\n"
                             "       decode_bench --make-neighbour DIR [--items N] "
                             "[--scene-items N] [--seed N] [--jobs N]\n"
                             "       decode_bench --make-swap DIR [--items N] [--seed N] "
                             "[--jobs N]\n"
                             "       decode_bench --make-neighbour-scratch DIR [--items N] "
                             "[--seed N] [--jobs N]\n"
                             "       decode_bench --make-deep-scratch DIR [--items N] "
                             "[--seed N] [--jobs N]\n"
                             "       decode_bench --make-form-scratch DIR [--items N] "
                             "[--seed N] [--jobs N]\n"
                             "       decode_bench --margin-study [--items N] [--seed N]\n"
                             "       decode_bench ITEMS.jsonl [--pace 30|0] [--still N] "
                             "[--threads N] [--no-neural] [--without step,step] "
                             "[--virtual-clock]\n"
                             "       decode_bench ITEMS.jsonl --trace [--trace-frames N]\n");
        return 2;
    }
    if (!options->makeScenesDir.isEmpty()) {
        scenegen::scope::ScopeSetOptions set;
        set.directory = options->makeScenesDir.toStdString();
        set.seed = std::uint64_t(options->seed);
        set.items = options->items;
        set.jobs = options->jobs;
        set.contactSheet = options->contact;
        for (const QString &cls : options->classes)
            set.classes.push_back(cls.toStdString());
        const int written = scenegen::scope::writeScopeSet(set);
        if (written <= 0)
            return 2;
        std::printf("%d items in %s/items.jsonl\n", written, qPrintable(options->makeScenesDir));
        return 0;
    }
    if (options->marginStudy)
        return marginstudy::runMarginStudy(options->items, (unsigned long long)options->seed);
    if (!options->makeDamageDir.isEmpty()) {
        const int sceneItems =
            options->sceneItems >= 0 ? options->sceneItems : std::max(1, options->items / 5);
        const int written =
            damagesets::writeDamageSet(options->makeDamageDir, options->items, sceneItems,
                                       (unsigned long long)options->seed, options->jobs);
        if (written <= 0)
            return 2;
        std::printf("%d items in %s/items.jsonl\n", written, qPrintable(options->makeDamageDir));
        return 0;
    }
    if (!options->makeNeighbourDir.isEmpty()) {
        const int sceneItems =
            options->sceneItems >= 0 ? options->sceneItems : std::max(1, options->items / 5);
        const int written =
            damagesets::writeNeighbourSet(options->makeNeighbourDir, options->items, sceneItems,
                                          (unsigned long long)options->seed, options->jobs);
        if (written <= 0)
            return 2;
        std::printf("%d items in %s/items.jsonl\n", written, qPrintable(options->makeNeighbourDir));
        return 0;
    }
    if (!options->makeSwapDir.isEmpty()) {
        const int written = swapsets::writeSwapSet(
            options->makeSwapDir, options->items, (unsigned long long)options->seed, options->jobs);
        if (written <= 0)
            return 2;
        std::printf("%d items in %s/items.jsonl\n", written, qPrintable(options->makeSwapDir));
        return 0;
    }
    for (const auto &[directory, write] :
         {std::pair{options->makeScratchDir, &swapsets::writeScratchSet},
          std::pair{options->makeDeepScratchDir, &swapsets::writeDeepScratchSet},
          std::pair{options->makeFormScratchDir, &swapsets::writeFormScratchSet}}) {
        if (directory.isEmpty())
            continue;
        const int written =
            write(directory, options->items, (unsigned long long)options->seed, options->jobs);
        if (written <= 0)
            return 2;
        std::printf("%d items in %s/items.jsonl\n", written, qPrintable(directory));
        return 0;
    }
    if (!options->makeSetsDir.isEmpty()) {
        const QStringList files = syntheticsets::writeSets(options->makeSetsDir, options->items);
        for (const QString &f : files)
            std::printf("%s\n", qPrintable(f));
        if (files.isEmpty())
            return 2;
        if (options->itemsFile.isEmpty())
            return 0;
    }
    for (const ReadingStep step : options->without)
        setReadingStepOn(step, false);
    if (options->trace)
        return decodetrace::runTrace(options->itemsFile, options->traceFrames);
    return runItems(*options);
}

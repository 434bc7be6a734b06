// window_replay: plays decode_bench's item files through the real main window.
//
//   window_replay ITEMS.jsonl [--pace 30] [--still N]
//
// Each line of ITEMS.jsonl is {"id", "frames": [paths relative to the file], "expected"?}. For
// every item the window's start button is pressed, the frames go into the fake camera at --pace
// frames per second (a one-frame item is shown --still times, default 6, as a still camera
// would), and the time from the first frame to the result page showing a code is taken; then the
// button stops the camera again. One JSON line per item, then a summary line. With
// WINDOW_REPLAY_TRACE set, stderr shows when each frame reached the window and the code came,
// and how long the GUI thread was busy with its own events. With REPLAY_TIMELINE set (in
// decode_bench too), stderr gets one "timeline" line per item: when the decode calls ran, when
// the reading call ended and when the code reached the GUI thread and the page.

#include "bench/common/BenchItems.h"
#include "bench/common/DecodeTimeline.h"
#include "bench/common/PacedFeed.h"

#include "app/MainWindow.h"
#include "app/ResultWidget.h"
#include "app/Startup.h"
#include "app/StyleSheet.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/FakePropertyBackend.h"
#include "camera/testing/VideoFrameFactory.h"
#include "platform/HeapTuning.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using benchitems::printJson;

struct Options
{
    QString itemsFile;
    int pace = 30;
    int still = 6;
};

struct ItemResult
{
    QString id;
    QString expected;
    bool hasExpected = false;
    QString text;
    int framesFed = 0;
    std::optional<double> msToResult;
};

// Time the GUI thread spent in its own events during an item (view, tuner, handlers), and the
// longest single one: a found code waits behind it.
double pumpedMs = 0.0, pumpedMaxMs = 0.0;

// Times every event the GUI thread delivers from its loop (nested deliveries count in theirs).
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (depth++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth;
            return handled;
        }
        QElapsedTimer t;
        t.start();
        const bool handled = QApplication::notify(receiver, event);
        --depth;
        const double ms = double(t.nsecsElapsed()) / 1e6;
        pumpedMs += ms;
        pumpedMaxMs = std::max(pumpedMaxMs, ms);
        return handled;
    }

private:
    int depth = 0;
};

void pumpFor(double microseconds)
{
    QCoreApplication::processEvents();
    QThread::usleep(static_cast<unsigned long>(microseconds));
}

// The window over one fake microscope; the operator's button and the result page watched.
class Replay
{
public:
    explicit Replay(const Options &options) : options(options)
    {
        cameras->addDevice(FakeCameraDeviceList::microscope());
        MainWindowSeams seams;
        seams.cameras = cameras;
        seams.uvcBackends = fakeBackendFactory(FakeUvcDevice::typicalMicroscope());
        if (timelineOn)
            seams.decode = timeline.wrap(&BarcodeDecoder::defaultDecode);
        window = std::make_unique<MainWindow>(seams);
        // As the program wires it: without the server settings the dataset recorder would encode
        // clips of every scan, which the shipped defaults leave off.
        window->setupDatasetUpload(&serverSettings, &tokens);
        window->show();
        startButton = window->findChild<QPushButton *>(QStringLiteral("captureToggleBtn"));
        pages = window->findChild<QStackedWidget *>();
        // The window's own handler runs first and turns the page; the code follows.
        QObject::connect(pages, &QStackedWidget::currentChanged, window.get(), [this] {
            if (!shown && qobject_cast<ResultWidget *>(pages->currentWidget())) {
                shown = true;
                shownAtMs = double(clock.nsecsElapsed()) / 1e6;
                if (feeding)
                    feeding->stop();
            }
        });
        QObject::connect(window->decoderForTesting(), &BarcodeDecoder::barcodeFound, window.get(),
                         [this](const QString &text) {
                             if (lastCode.isEmpty())
                                 lastCode = text;
                         });
        if (timelineOn) {
            QObject::connect(window->cameraManagerForTesting(), &CameraManager::frameReady,
                             window.get(), [this] {
                                 if (firstReadyMs < 0)
                                     firstReadyMs = double(clock.nsecsElapsed()) / 1e6;
                             });
            QObject::connect(window->decoderForTesting(), &BarcodeDecoder::barcodeFound,
                             window.get(), [this] {
                                 if (foundMs < 0)
                                     foundMs = double(clock.nsecsElapsed()) / 1e6;
                             });
        }
        if (qEnvironmentVariableIsSet("WINDOW_REPLAY_TRACE")) {
            QObject::connect(
                window->cameraManagerForTesting(), &CameraManager::frameReady, window.get(),
                [this] { std::fprintf(stderr, "  frame at %.1f\n", clock.nsecsElapsed() / 1e6); });
            QObject::connect(
                window->decoderForTesting(), &BarcodeDecoder::barcodeFound, window.get(),
                [this] { std::fprintf(stderr, "  found at %.1f\n", clock.nsecsElapsed() / 1e6); });
        }
        QCoreApplication::processEvents();
        // The one camera starts on its own; every item begins from a stopped camera.
        if (window->cameraManagerForTesting()->isStartingOrActive()) {
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 300)
                pumpFor(200);
            if (startButton)
                startButton->click();
            while (window->decoderForTesting()->isBusy())
                pumpFor(200);
        }
    }

    bool ready() const { return startButton && pages; }

    ItemResult run(const QString &id, const std::vector<QImage> &frames)
    {
        ItemResult result;
        result.id = id;
        shown = false;
        lastCode.clear();
        startButton->click();
        // The item comes under the lens a moment after Start: the start's own work is done.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 100)
            pumpFor(200);
        FakeCamera *camera = cameras->camera();

        // The camera's frames are made before the clock runs: a camera delivers them ready.
        // Each push needs a frame object of its own (the sink skips a repeated one).
        const size_t count =
            frames.size() == 1 ? size_t(std::max(options.still, 1)) : frames.size();
        std::vector<QVideoFrame> sequence;
        sequence.reserve(count);
        for (size_t k = 0; k < count; ++k)
            sequence.push_back(makeVideoFrame(frames[std::min(k, frames.size() - 1)],
                                              QVideoFrameFormat::Format_BGRX8888));

        pumpedMs = pumpedMaxMs = 0.0;
        firstReadyMs = foundMs = -1.0;
        clock.start();
        timeline.startItem(clock);
        BarcodeDecoder *decoder = window->decoderForTesting();
        if (camera) {
            benchitems::PacedFeed feed(1000.0 / std::max(options.pace, 1), sequence.size(),
                                       [&](size_t k) { camera->pushFrame(sequence[k]); });
            feeding = &feed;
            // Frames used up: the conversion and the decoder finish what they hold.
            result.framesFed = int(feed.run(
                clock, [decoder] { return !decoder->isBusy(); }, 100.0));
            feeding = nullptr;
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        if (shown) {
            result.text = lastCode;
            result.msToResult = shownAtMs;
        }
        if (timelineOn)
            std::fprintf(stderr, "timeline %s ready0=%.1f %s found=%.1f shown=%.1f gui_max=%.1f\n",
                         qPrintable(id), firstReadyMs, qPrintable(timeline.summary(foundMs)),
                         foundMs, shown ? shownAtMs : -1.0, pumpedMaxMs);
        if (qEnvironmentVariableIsSet("WINDOW_REPLAY_TRACE"))
            std::fprintf(stderr,
                         "gui=%.1f max=%.1f recv=%llu proc=%llu drop=%llu idle=%llu fast=%llu "
                         "fallback=%llu\n",
                         pumpedMs, pumpedMaxMs, (unsigned long long)decoder->framesReceived(),
                         (unsigned long long)decoder->framesProcessed(),
                         (unsigned long long)decoder->framesDropped(),
                         (unsigned long long)decoder->framesIdle(),
                         (unsigned long long)decoder->fastAttempts(),
                         (unsigned long long)decoder->fallbackBatches());
        startButton->click(); // stop; the next item starts from a stopped camera
        while (decoder->isBusy())
            pumpFor(200);
        QCoreApplication::processEvents();
        return result;
    }

private:
    Options options;
    // With REPLAY_TIMELINE set, stderr gets one line per item: when the first converted frame
    // had passed the window's receivers, when decode calls ran, and when the code came and showed.
    const bool timelineOn = qEnvironmentVariableIsSet("REPLAY_TIMELINE");
    benchitems::DecodeTimeline timeline;
    double firstReadyMs = -1.0, foundMs = -1.0;
    telemetry::ServerSettings serverSettings;
    telemetry::AccessTokenProvider tokens;
    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    std::unique_ptr<MainWindow> window;
    QPushButton *startButton = nullptr;
    QStackedWidget *pages = nullptr;
    QElapsedTimer clock;
    QString lastCode;
    bool shown = false;
    double shownAtMs = 0.0;
    benchitems::PacedFeed *feeding = nullptr; // while the camera delivers the item
};

std::optional<Options> parse(const QStringList &args)
{
    Options options;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const auto next = [&](int &out) { return benchitems::takeIntArg(args, i, out); };
        if (a == "--pace" && next(options.pace))
            continue;
        else if (a == "--still" && next(options.still))
            continue;
        else if (!a.startsWith("--") && options.itemsFile.isEmpty())
            options.itemsFile = a;
        else
            return std::nullopt;
    }
    if (options.itemsFile.isEmpty() || options.pace < 1)
        return std::nullopt;
    return options;
}

int runItems(const Options &options)
{
    benchitems::ItemFile file(options.itemsFile);
    if (!file.open())
        return 2;
    Replay replay(options);
    if (!replay.ready()) {
        std::fprintf(stderr, "the window has no start button or pages\n");
        return 2;
    }
    std::vector<ItemResult> results;
    benchitems::BenchItem item;
    benchitems::ItemFile::Next next;
    while ((next = file.next(item)) == benchitems::ItemFile::Next::Item) {
        ItemResult result = replay.run(item.id, item.frames);
        result.hasExpected = item.hasExpected;
        result.expected = item.expected;
        printJson(QJsonObject{{"id", result.id},
                              {"text", result.text},
                              {"frames_fed", result.framesFed},
                              {"ms_to_result", result.msToResult ? QJsonValue(*result.msToResult)
                                                                 : QJsonValue(QJsonValue::Null)}});
        results.push_back(result);
    }
    if (next == benchitems::ItemFile::Next::Error)
        return 2;

    benchitems::ReadTally tally;
    for (const ItemResult &r : results)
        tally.add(r.hasExpected, r.expected, r.text, r.framesFed, r.msToResult);
    printJson(tally.summary(QStringLiteral("result"), options.pace));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window reads and writes settings: a private home keeps the user's own untouched.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toLocal8Bit();
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    // Debug lines of the window and the decoder would drown the JSON output.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    platform::tuneHeapForLargeImages(); // as the program runs, and decode_bench with it
    TimedApplication app(argc, argv);
    applyLightColourScheme(app);
    applyApplicationStyle(app); // the window paints as the program's
    QApplication::setOrganizationName(QStringLiteral("QuorvantaBench"));
    QApplication::setApplicationName(QStringLiteral("window_replay"));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    const std::optional<Options> options = parse(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr, "usage: window_replay ITEMS.jsonl [--pace 30] [--still N]\n");
        return 2;
    }
    return runItems(*options);
}

// The decoder with real readers: rendered symbols, negatives, the default decode function and
// grid fusion across frames.

#include "decoder/BarcodeDecoder.h"

#include "DecoderTestKit.h"
#include "common/UinSymbol.h"
#include "decoder/LibdmtxReader.h"
#include "decoder/Preprocess.h"
#include "decoder/ZxingReader.h"
#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("4820013579246801");

// An empty grid is recorded as a failure but the call goes on, so a bad text or size shows up here
// and not only as a missed decode later.
QImage uinFrame(const QString &text = Uin, int rows = 16, int cols = 16, int modulePx = 8)
{
    const ModuleGrid grid = encodeSymbol(text, rows, cols);
    EXPECT_FALSE(grid.isEmpty());
    return frameWith(renderGrid(grid, modulePx));
}

// The decoder works on its pools and queues its signals for this thread, so a spy may be read only
// after both steps: waiting for the pools, then delivering the reports.
void feed(BarcodeDecoder &decoder, const QImage &frame)
{
    decoder.processFrame(frame);
    decoder.waitForIdle();
    deliverReports(decoder);
}

void feed(BarcodeDecoder &decoder, FrameClock &clock, const QImage &frame)
{
    feed(decoder, frame);
    clock.nextFrame();
}

// A file that can't be opened is skipped silently, so a check that something is absent means
// little unless another check finds text that must be there.
QString readAllLogs(const QString &directory)
{
    QString all;
    QDirIterator it(directory, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(file.readAll());
    }
    return all;
}

} // namespace

TEST(BarcodeDecoderReading, RenderedUinIsConfirmedOnTheFirstBatchAndLoggedWithoutTheUin)
{
    QTemporaryDir logDir;
    ASSERT_TRUE(logDir.isValid());
    logging::LogConfig config;
    config.directory = logDir.path();
    config.echoToStderr = false;
    // The logger is in place before the decoder is built and is shut down after the decoder is
    // destroyed, hence the inner scope; the files are read only after that.
    ASSERT_TRUE(logging::PersistentLogger::install(config));

    {
        BarcodeDecoder decoder(2); // the main window's constructor: default readers
        decoder.setSessionId(QStringLiteral("3f1c2a9e-0000-4000-8000-000000000001"));
        QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
        decoder.start();
        feed(decoder, uinFrame());
        ASSERT_EQ(found.count(), 1);
        EXPECT_EQ(found.first().at(0).toString(), Uin);
        EXPECT_EQ(decoder.framesProcessed(), 1u);
        const LastDecodeInfo info = decoder.lastDecodeInfo();
        EXPECT_EQ(info.path, "consensus_or_bypass");
        EXPECT_EQ(info.gridRows, 16);
        EXPECT_EQ(info.gridColumns, 16);
        EXPECT_EQ(info.corners.size(), 4);
        EXPECT_EQ(info.correction, (CorrectionUse{0, 0, 12})); // a clean 16x16 symbol
        decoder.stop();
    }
    logging::PersistentLogger::shutdown();

    const QString logs = readAllLogs(logDir.path());
    EXPECT_TRUE(logs.contains("\"decode_confirmed\"")) << logs.toStdString();
    EXPECT_TRUE(logs.contains("\"correctionCapacity\":12")) << logs.toStdString();
    EXPECT_TRUE(logs.contains(logging::uinFingerprint(Uin)));
    // The session id set above has no run longer than 12 digits, so it can't set off this pattern.
    EXPECT_FALSE(logs.contains(QRegularExpression("\\d{16}"))) << logs.toStdString();
}

TEST(BarcodeDecoderReading, SymbolSizesAndAnEmptyDecodeFunctionUseTheDefaultReaders)
{
    struct Case
    {
        int rows, cols;
    };
    for (const Case c : {Case{14, 14}, Case{16, 16}, Case{8, 32}}) {
        // An empty function makes the decoder fall back on its own readers. Each size gets a new
        // decoder because a session that has confirmed a code ignores later frames.
        BarcodeDecoder decoder(2, nullptr, BarcodeDecoder::DecodeFunction());
        QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
        decoder.start();
        feed(decoder, uinFrame(Uin, c.rows, c.cols));
        ASSERT_EQ(found.count(), 1) << c.rows << "x" << c.cols;
        EXPECT_EQ(found.first().at(0).toString(), Uin);
    }
}

// The LibDmtx strategy reads the frame whole: a symbol at the edge of the view, where an eyepiece
// disc off centre puts it, is read as libdmtx reads it alone.
TEST(BarcodeDecoderReading, LibDmtxStrategyReadsASymbolAtTheEdgeOfTheView)
{
    using dmx::PreprocessStrategy;
    const QImage symbol = renderGrid(encodeSymbol(Uin, 16, 16), 6, 2);
    // Leaves 2 px of frame beside the symbol, first on the left and then on the right.
    for (const int x : {2, 640 - 2 - symbol.width()}) {
        QImage frame(640, 480, QImage::Format_RGB32);
        frame.fill(QColor(235, 235, 235));
        QPainter(&frame).drawImage(x, 200, symbol);
        // Libdmtx alone has to read the frame first; a failure further down then comes from the
        // preprocessing or the strategy and not from the symbol.
        ASSERT_EQ(decodeWithLibdmtx(frame.convertToFormat(QImage::Format_Grayscale8)).text, Uin);
        const QImage prepared = preprocess(frame, PreprocessStrategy::LibDmtx);
        EXPECT_EQ(BarcodeDecoder::defaultDecode(prepared, PreprocessStrategy::LibDmtx).text, Uin)
            << x;
    }
}

TEST(BarcodeDecoderReading, DefaultDecodeBindsEachStrategyToItsReader)
{
    using dmx::PreprocessStrategy;
    const QImage symbol = renderGrid(encodeSymbol(Uin, 16, 16), 6, 4);
    // Flipped vertically, the symbol becomes a mirror image. Each strategy is compared with its
    // reader's own answer, so the test holds whether or not that image can be read.
    const QImage images[] = {symbol, symbol.mirrored(false, true)};
    bool libdmtxRead = false;
    for (const QImage &image : images) {
        const QString libdmtx = decodeWithLibdmtx(image).text;
        // Two empty texts would compare equal as well, so libdmtx must read at least one image for
        // the comparison to prove something.
        libdmtxRead = libdmtxRead || !libdmtx.isEmpty();
        EXPECT_EQ(BarcodeDecoder::defaultDecode(image, PreprocessStrategy::LibDmtx).text, libdmtx);
        const QString zxing = decodeWithZxing(image).text;
        // The cast makes a value beyond the known strategies, which goes to ZXing too.
        for (const PreprocessStrategy s :
             {PreprocessStrategy::Raw, PreprocessStrategy::Elongated, PreprocessStrategy::BrightROI,
              PreprocessStrategy::DeGlare, static_cast<PreprocessStrategy>(9)})
            EXPECT_EQ(BarcodeDecoder::defaultDecode(image, s).text, zxing) << int(s);
    }
    EXPECT_TRUE(libdmtxRead);
    EXPECT_EQ(BarcodeDecoder::defaultDecode(symbol, PreprocessStrategy::Raw).text, Uin);
}

TEST(BarcodeDecoderReading, NegativesNeverConfirm)
{
    // One decoder and one session take all four frames, so evidence could also add up across
    // batches and must still not confirm.
    BarcodeDecoder decoder(2);
    FrameClock clock(decoder);
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    // A DataMatrix that holds no UIN, a 15-digit number, an empty frame and textured metal.
    feed(decoder, clock,
         frameWith(renderGrid(encodeSymbol(QStringLiteral("AB12-CD34"), 16, 16), 8)));
    feed(decoder, clock,
         frameWith(renderGrid(encodeSymbol(QStringLiteral("482001357924680"), 16, 16), 8)));
    feed(decoder, clock, flatFrame(140, QSize(1280, 720)));
    feed(decoder, clock, stripedFrame(60, 90, QSize(1280, 720)));
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(decoder.decodes(), 0u);
}

TEST(BarcodeDecoderReading, GridsFuseAcrossBatchesIntoAConfirmedReading)
{
    const ModuleGrid truth = encodeSymbol(Uin, 16, 16);
    ASSERT_FALSE(truth.isEmpty());
    std::atomic<qint64> clockMs{1000};
    ScriptedDecode script;
    // Raw and DeGlare both see the symbol's grid but cannot read it.
    const auto gridOnly = [&truth](const QImage &) {
        dmx::DecodeOutcome outcome;
        GridObservation observation;
        observation.grid = truth;
        observation.corners = {QPointF(0, 0), QPointF(64, 0), QPointF(64, 64), QPointF(0, 64)};
        observation.errorKind = 2;
        outcome.grid = observation;
        return outcome;
    };
    script.script(dmx::PreprocessStrategy::Raw, gridOnly);
    script.script(dmx::PreprocessStrategy::DeGlare, gridOnly);

    BarcodeDecoder decoder(2, nullptr, script.function());
    decoder.setAutoEyepieceRoi(false);
    // The workers may call the clock too, which is why the time is atomic. It and the grid are
    // captured by reference and declared before the decoder, so they outlive it.
    decoder.setClock([&clockMs] { return clockMs.load(); });
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    QSignalSpy hints(&decoder, &BarcodeDecoder::geometryObserved);
    decoder.start();

    // Grids more than 1500 ms apart never build a majority.
    for (int i = 0; i < 3; ++i) {
        // Batches run at 1000, 2600 and 4200 ms, so a 1500 ms window holds one grid at a time.
        feed(decoder, flatFrame());
        clockMs += 1600;
    }
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(decoder.fusionAttempts(), 0u);
    // Each batch offers its grid once although two strategies saw it.
    EXPECT_EQ(decoder.moduleObservations(), 3u);

    // Three within the window do: the third batch reads the fused grid.
    feed(decoder, flatFrame());
    // These batches run at 5800, 5900 and 5900 ms. The last earlier grid, from 4200 ms, is 1600 ms
    // old by then, so the majority comes from these three alone.
    clockMs += 100;
    feed(decoder, flatFrame());
    EXPECT_EQ(found.count(), 0);
    feed(decoder, flatFrame());
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(decoder.fusionAttempts(), 1u);
    EXPECT_EQ(decoder.fusionHits(), 1u);
    EXPECT_EQ(decoder.lastDecodeInfo().path, "module_fusion");
    EXPECT_EQ(decoder.lastDecodeInfo().strategy, "Raw/ZXing");
    ASSERT_GE(hints.count(), 2);
    // A grid that was seen but not read is shown with kind 1, the confirmed reading from the fused
    // grid with kind 0.
    EXPECT_EQ(hints.first().at(0).value<DetectionGeometryHint>().kind, 1);
    EXPECT_EQ(hints.last().at(0).value<DetectionGeometryHint>().kind, 0);
}

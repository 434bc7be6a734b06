#include "decoder/BarcodeDecoder.h"

#include "DecoderTestKit.h"
#include "vision/NeuralDataMatrixDetector.h"
#include "vision/UinScenes.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace testkit;

namespace {

const QString Uin = QStringLiteral("4607012345678901");

std::string stubModel(const char *name)
{
    return std::string(QUORVANTA_TEST_DATA_DIR) + "/neural_stubs/" + name;
}

// A 640x480 frame with the symbol's module area on the centre half, where the corner stub
// reports it; `faults` data modules are inverted so the soft decoder has to correct them.
QImage symbolFrame(const QString &text, int faults = 0)
{
    ModuleGrid grid = uinscene::encodeGrid(text, 16, 16);
    for (int k = 0; k < faults; ++k)
        grid.cells[(4 + k) * 16 + 5] ^= 1;
    cv::Mat scene(480, 640, CV_8UC1, cv::Scalar(200));
    cv::Mat symbol;
    cv::resize(uinscene::drawGrid(grid, 12, 0, 200, 40), symbol, cv::Size(320, 240), 0, 0,
               cv::INTER_AREA);
    symbol.copyTo(scene(cv::Rect(160, 120, 320, 240)));
    const QImage grey(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step),
                      QImage::Format_Grayscale8);
    return grey.convertToFormat(QImage::Format_RGB32);
}

class NeuralFallbackTest : public ::testing::Test
{
protected:
    // Every reader finds nothing, so each batch reaches the rescue stage and its neural worker.
    void make(const char *cornerStub, const char *gridStub)
    {
        decoder = std::make_unique<BarcodeDecoder>(2, nullptr, script.function());
        decoder->setAutoEyepieceRoi(false);
        decoder->setClock([this] { return nowMs.load(); });
        NeuralDetectorConfig config;
        config.cornerModelPath = stubModel(cornerStub);
        config.gridModelPath = stubModel(gridStub);
        decoder->setNeuralDetectorFactory([this, config] {
            ++factoryCalls;
            return std::make_unique<NeuralDataMatrixDetector>(config);
        });
    }

    void TearDown() override
    {
        script.releaseAll();
        decoder.reset();
    }

    void settle(const QImage &frame)
    {
        decoder->processFrame(frame);
        decoder->waitForIdle();
        deliverReports(*decoder);
    }

    ScriptedDecode script;
    std::unique_ptr<BarcodeDecoder> decoder;
    std::atomic<qint64> nowMs{10000};
    std::atomic<int> factoryCalls{0};
};

} // namespace

TEST_F(NeuralFallbackTest, StrongReadingConfirmsAtOnceAsNeural)
{
    make("corner_centre.onnx", "grid_reader.onnx");
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    settle(symbolFrame(Uin));
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(missed.count(), 0);
    EXPECT_TRUE(decoder->neuralDetectorReady());
    const LastDecodeInfo info = decoder->lastDecodeInfo();
    EXPECT_EQ(info.strategy, "Neural");
    EXPECT_EQ(info.path, "neural_fallback");
    ASSERT_EQ(info.corners.size(), 4);
    EXPECT_NEAR(info.corners[0].x(), 160.0, 4.0);
    EXPECT_NEAR(info.corners[0].y(), 120.0, 4.0);
    EXPECT_NEAR(info.corners[2].x(), 480.0, 4.0);
    EXPECT_NEAR(info.corners[2].y(), 360.0, 4.0);
    EXPECT_EQ(decoder->strategyDispatches(static_cast<int>(PreprocessStrategy::LibDmtx)), 1u);
}

TEST_F(NeuralFallbackTest, WeakReadingNeedsAnotherBatchWithin5000Ms)
{
    // Corrected modules make a reading weak: it is remembered, not confirmed.
    make("corner_centre.onnx", "grid_reader.onnx");
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    const QImage weak = symbolFrame(Uin, 2);

    settle(weak);
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(missed.count(), 1);
    nowMs += 5100; // too late to count as a repeat: stored as a new sighting
    settle(weak);
    EXPECT_EQ(found.count(), 0);
    nowMs += 3500; // two or three slow rescue stages later still counts
    settle(weak);
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(decoder->lastDecodeInfo().path, "neural_fallback");

    // A new decoder session forgets the sightings of the old one.
    decoder->resetSession(false);
    settle(weak);
    EXPECT_EQ(found.count(), 1);
    nowMs += 100;
    settle(weak);
    EXPECT_EQ(found.count(), 2);
}

TEST_F(NeuralFallbackTest, ReadingConfirmsWhileTheLibraryReadersStillRun)
{
    make("corner_centre.onnx", "grid_reader.onnx");
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    script.hold(PreprocessStrategy::LibDmtx);
    script.hold(PreprocessStrategy::DotPeen);
    decoder->start();
    decoder->processFrame(symbolFrame(Uin));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx));
    ASSERT_TRUE(QTest::qWaitFor([&] { return found.count() == 1; }, 20000));
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    script.releaseAll();
    decoder->waitForIdle();
    deliverReports(*decoder);
    EXPECT_EQ(found.count(), 1);
}

TEST_F(NeuralFallbackTest, MissingModelsAreTriedOnceAndTheDecoderRunsOn)
{
    make("missing_corner.onnx", "missing_grid.onnx");
    QSignalSpy found(decoder.get(), &BarcodeDecoder::barcodeFound);
    QSignalSpy missed(decoder.get(), &BarcodeDecoder::decodeMissed);
    decoder->start();
    settle(symbolFrame(Uin));
    settle(symbolFrame(Uin));
    EXPECT_EQ(factoryCalls.load(), 1);
    EXPECT_FALSE(decoder->neuralDetectorReady());
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(missed.count(), 2);
}

TEST_F(NeuralFallbackTest, ConfidentGridsThatDoNotDecodeGoToFusionAboveScore082)
{
    // Constant grids: a 14x14 at 45/52 (0.865) has a canonical form and is offered; one at
    // 42/52 (0.81) is not. The frame's symbol holds no UIN, so that no other read of it (a grid
    // fitted in the frame itself) settles the batch before fusion is asked.
    const QImage frame = symbolFrame(QStringLiteral("NOUIN12345"));
    make("corner_centre.onnx", "grid_keep_first.onnx");
    decoder->start();
    settle(frame);
    EXPECT_EQ(decoder->moduleObservations(), 1u);

    decoder.reset();
    make("corner_centre.onnx", "grid_ten_faults.onnx");
    decoder->start();
    settle(frame);
    EXPECT_EQ(decoder->moduleObservations(), 0u);
}

// The decoder as the application builds it: its default detector must find the models that
// are compiled into every executable linking the decoder, or the fallback is silently off.
TEST(NeuralFallbackDefaults, DefaultDetectorLoadsTheBuiltInModels)
{
    ScriptedDecode script;
    BarcodeDecoder decoder(2, nullptr, script.function());
    decoder.setAutoEyepieceRoi(false);
    decoder.start();
    decoder.processFrame(symbolFrame(Uin));
    decoder.waitForIdle();
    deliverReports(decoder);
    EXPECT_TRUE(decoder.neuralDetectorReady());
    script.releaseAll();
}

namespace {

// A 1280x720 frame with a 16x16 symbol of 10 px modules whose top left is at `at`; `faults`
// data modules are inverted, so the reading needs correction and is weak. Marks are at `dark`
// on a surface of 200.
QImage smallSymbolFrame(const QString &text, cv::Point at, int faults, int dark = 40)
{
    ModuleGrid grid = uinscene::encodeGrid(text, 16, 16);
    for (int k = 0; k < faults; ++k)
        grid.cells[(4 + k) * 16 + 5] ^= 1;
    cv::Mat scene(720, 1280, CV_8UC1, cv::Scalar(200));
    const cv::Mat symbol = uinscene::drawGrid(grid, 10, 0, 200, dark);
    symbol.copyTo(scene(cv::Rect(at, symbol.size())));
    const QImage grey(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step),
                      QImage::Format_Grayscale8);
    return grey.convertToFormat(QImage::Format_RGB32);
}

// A decoder as the application builds it, every library reader finding nothing, fed one frame at
// a time on a clock that moves only between frames.
struct AppDecoder
{
    ScriptedDecode script;
    BarcodeDecoder decoder{2, nullptr, script.function()};
    FrameClock clock{decoder};
    QSignalSpy found{&decoder, &BarcodeDecoder::barcodeFound};

    AppDecoder()
    {
        decoder.setAutoEyepieceRoi(false);
        decoder.start();
    }
    ~AppDecoder() { script.releaseAll(); }

    void settle(const QImage &frame)
    {
        decoder.processFrame(frame);
        decoder.waitForIdle();
        deliverReports(decoder);
        clock.nextFrame();
    }

    QStringList foundTexts() const
    {
        QStringList texts;
        for (const QList<QVariant> &signal : found)
            texts << signal.at(0).toString();
        return texts;
    }
};

// What a decoder as the application builds it made of a weakly read symbol at (200, 150) and of
// a second frame with the item moved to `second`.
struct SecondFrameOutcome
{
    QStringList found;
    quint64 nearReads = 0;
    quint64 placeReads = 0;
};

SecondFrameOutcome confirmOnSecondFrame(cv::Point second)
{
    AppDecoder app;
    app.settle(smallSymbolFrame(Uin, {200, 150}, 2));
    EXPECT_TRUE(app.decoder.neuralDetectorReady());
    EXPECT_EQ(app.found.count(), 0);
    app.settle(smallSymbolFrame(Uin, second, 2));
    return {app.foundTexts(), app.decoder.nearSightingReads(), app.decoder.placeSightingReads()};
}

} // namespace

// A weak reading is confirmed by the next frame's search around where it lay, even when the
// item moved too far for the grid read at the same place, without a second whole-frame search.
TEST(NeuralFallbackDefaults, WeakReadingIsConfirmedNearWhereItLay)
{
    const SecondFrameOutcome outcome = confirmOnSecondFrame({330, 240});
    EXPECT_EQ(outcome.found, QStringList{Uin});
    EXPECT_EQ(outcome.nearReads, 1u);
    EXPECT_EQ(outcome.placeReads, 0u);
}

// An item held still is confirmed by the grid read where the weak reading lay, with no search.
TEST(NeuralFallbackDefaults, WeakReadingOfAStillItemIsConfirmedWhereItLay)
{
    const SecondFrameOutcome outcome = confirmOnSecondFrame({203, 152});
    EXPECT_EQ(outcome.found, QStringList{Uin});
    EXPECT_EQ(outcome.placeReads, 1u);
}

// The next frame's rescue waits for the weak reading's library readers; meanwhile that frame is
// read where the reading lay, and confirms it before they finish.
TEST(NeuralFallbackDefaults, NextFrameConfirmsAWeakReadingWhileItsLibraryReadersStillRun)
{
    ScriptedDecode script;
    script.hold(PreprocessStrategy::LibDmtx);
    script.hold(PreprocessStrategy::DotPeen);
    BarcodeDecoder decoder(2, nullptr, script.function());
    decoder.setAutoEyepieceRoi(false);
    FrameClock clock(decoder);
    QSignalSpy found(&decoder, &BarcodeDecoder::barcodeFound);
    decoder.start();
    decoder.processFrame(smallSymbolFrame(Uin, {200, 150}, 2));
    ASSERT_TRUE(script.waitEntered(PreprocessStrategy::LibDmtx));
    clock.nextFrame();
    decoder.processFrame(smallSymbolFrame(Uin, {202, 151}, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return found.count() == 1; }, 20000));
    EXPECT_EQ(found.first().at(0).toString(), Uin);
    EXPECT_EQ(decoder.placeSightingReads(), 1u);
    EXPECT_EQ(script.entered(PreprocessStrategy::LibDmtx), 1);
    script.releaseAll();
    decoder.waitForIdle();
    deliverReports(decoder);
    EXPECT_EQ(found.count(), 1);
}

// A weak reading made by the last frame of a look has no later frame to repeat it: the frame
// searched before it is read where the reading lay. That frame is too faint for any search here.
TEST(NeuralFallbackDefaults, WeakReadingIsConfirmedByTheFrameSearchedBeforeIt)
{
    AppDecoder app;
    app.settle(smallSymbolFrame(Uin, {200, 150}, 2, 195));
    EXPECT_EQ(app.found.count(), 0);
    EXPECT_EQ(app.decoder.placeSightingReads(), 0u);
    app.settle(smallSymbolFrame(Uin, {201, 151}, 2));
    EXPECT_EQ(app.foundTexts(), QStringList{Uin});
    EXPECT_EQ(app.decoder.placeSightingReads(), 1u);
}

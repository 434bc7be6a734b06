#include "NeuralTestSupport.h"
#include "UinScenes.h"

#include "decoder/CorrectionMargin.h"
#include "vision/DetectionRegion.h"

#include <gtest/gtest.h>

namespace {

const QString kUin = QStringLiteral("4607012345678901");

// A light scene with the symbol's module area on quad (top-left, top-right, bottom-right,
// bottom-left of the symbol).
cv::Mat sceneWithSymbol(cv::Size size, int rows, int cols, const cv::Point2f quad[4],
                        const QString &text = kUin, uchar light = 200)
{
    cv::Mat scene(size, CV_8UC1, cv::Scalar(light));
    const ModuleGrid grid = uinscene::encodeGrid(text, rows, cols);
    const cv::Mat symbol = uinscene::drawGrid(grid, 12, 0, light, 40);
    const float w = static_cast<float>(symbol.cols), h = static_cast<float>(symbol.rows);
    const cv::Point2f source[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    cv::Mat warped, mask;
    const cv::Mat transform = cv::getPerspectiveTransform(source, quad);
    cv::warpPerspective(symbol, warped, transform, size, cv::INTER_AREA, cv::BORDER_CONSTANT,
                        cv::Scalar(light));
    cv::warpPerspective(cv::Mat(symbol.size(), CV_8UC1, cv::Scalar(255)), mask, transform, size,
                        cv::INTER_NEAREST);
    warped.copyTo(scene, mask);
    return scene;
}

void expectCornersNear(const CornerDetection &corners, const cv::Point2f expected[4],
                       float tolerance)
{
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(corners.corners[i].x, expected[i].x, tolerance) << "corner " << i;
        EXPECT_NEAR(corners.corners[i].y, expected[i].y, tolerance) << "corner " << i;
    }
}

NeuralDataMatrixDetector readerDetector()
{
    return NeuralDataMatrixDetector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
}

} // namespace

TEST(NeuralPipeline, StageADecodesAndReportsTheSymbolsOwnCornerOrderInFramePixels)
{
    // The stub's quad is the working image's centre half; the symbol sits there, turned by a
    // quarter so that only one start corner reads it upright.
    NeuralDataMatrixDetector detector = readerDetector();
    const struct
    {
        cv::Size size;
        int rows, cols;
        int turn; // which stub corner holds the symbol's top-left
    } cases[] = {
        {{400, 400}, 16, 16, 0}, {{400, 400}, 14, 14, 1}, {{400, 400}, 16, 16, 3},
        {{800, 200}, 8, 32, 0},  {{800, 200}, 8, 32, 2},
    };
    for (const auto &c : cases) {
        const float w = static_cast<float>(c.size.width), h = static_cast<float>(c.size.height);
        const cv::Point2f centre[4] = {
            {w / 4, h / 4}, {3 * w / 4, h / 4}, {3 * w / 4, 3 * h / 4}, {w / 4, 3 * h / 4}};
        cv::Point2f symbolQuad[4];
        for (int j = 0; j < 4; ++j)
            symbolQuad[j] = centre[(c.turn + j) % 4];
        const cv::Mat scene = sceneWithSymbol(c.size, c.rows, c.cols, symbolQuad);
        const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
        ASSERT_TRUE(result.decoded) << c.rows << "x" << c.cols << " turn " << c.turn;
        EXPECT_EQ(result.text, kUin);
        EXPECT_EQ(result.grid.rows, c.rows);
        EXPECT_TRUE(result.decode.ok);
        EXPECT_TRUE(result.corners.found);
        expectCornersNear(result.corners, symbolQuad, 3.0f);
        EXPECT_GT(result.latencyMs, 0.0);
    }
}

TEST(NeuralPipeline, RoiAndDownscaleAreMappedBackToFramePixels)
{
    NeuralDataMatrixDetector detector = readerDetector();
    // A 1920x1080 region inside a larger frame is worked at 600x338 (sx 3.2, sy 1080/338).
    const cv::Rect roi(100, 50, 1920, 1080);
    const cv::Point2f symbolQuad[4] = {{100 + 480.0f, 50 + 270.0f},
                                       {100 + 1440.0f, 50 + 270.0f},
                                       {100 + 1440.0f, 50 + 810.0f},
                                       {100 + 480.0f, 50 + 810.0f}};
    cv::Mat frame = sceneWithSymbol(cv::Size(2100, 1200), 16, 16, symbolQuad);
    cv::Mat colour;
    cv::cvtColor(frame, colour, cv::COLOR_GRAY2BGR);
    const NeuralDetectionResult result = detector.processFrame(colour, roi);
    ASSERT_TRUE(result.decoded);
    EXPECT_EQ(result.text, kUin);
    expectCornersNear(result.corners, symbolQuad, 8.0f);
}

TEST(NeuralPipeline, AReadingBeyondTheCorrectionMarginDoesNotEndTheSearch)
{
    NeuralDataMatrixDetector detector = readerDetector();
    // Light falling off across the symbol: the grid read at one threshold through the corner
    // stage's quad decodes only beyond the margin; the grid fitted at local levels reads every
    // module right, and that reading is the result.
    const struct
    {
        int size;
        uchar light, dark;
        float ramp; // grey levels added at the right side, taken at the left
    } cases[] = {{14, 150, 110, 30.0f}, {16, 150, 100, 40.0f}};
    for (const auto &c : cases) {
        const ModuleGrid grid = uinscene::encodeGrid(kUin, c.size, c.size);
        cv::Mat placed;
        cv::resize(uinscene::drawGrid(grid, 12, 0, c.light, c.dark), placed, cv::Size(200, 200), 0,
                   0, cv::INTER_AREA);
        cv::Mat lit(400, 400, CV_32F, cv::Scalar(c.light));
        placed.convertTo(lit(cv::Rect(100, 100, 200, 200)), CV_32F);
        for (int x = 0; x < lit.cols; ++x)
            lit.col(x) += c.ramp * static_cast<float>(x - 200) / 100.0f;
        cv::Mat scene;
        lit.convertTo(scene, CV_8U);

        const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
        ASSERT_TRUE(result.decoded) << c.size;
        EXPECT_EQ(result.text, kUin);
        EXPECT_TRUE(withinCorrectionMargin(result.decode)) << c.size;
        EXPECT_EQ(result.decode.correctedErrors, 0) << c.size;
    }
}

TEST(NeuralPipeline, AReadingBeyondTheCorrectionMarginNeverBetteredIsStillTheResult)
{
    // A light blemish over a block of modules: no search reads it within the margin. The reading
    // beyond it never confirms, but later frames look for the same text where it lay.
    NeuralDataMatrixDetector detector = readerDetector();
    const cv::Point2f symbolQuad[4] = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
    cv::Mat scene = sceneWithSymbol({400, 400}, 16, 16, symbolQuad);
    cv::rectangle(scene, cv::Rect(150, 150, 62, 62), cv::Scalar(255), cv::FILLED);
    const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
    ASSERT_TRUE(result.decoded);
    EXPECT_EQ(result.text, kUin);
    EXPECT_FALSE(withinCorrectionMargin(result.decode));
    expectCornersNear(result.corners, symbolQuad, 3.0f);
}

TEST(NeuralPipeline, RegionsWithoutAreaOrContrastNeverReachTheNetworks)
{
    NeuralDataMatrixDetector detector = readerDetector();
    cv::Mat lowContrast(300, 300, CV_8UC1);
    cv::randu(lowContrast, 100, 106); // spans 5 levels
    const struct
    {
        cv::Mat frame;
        cv::Rect roi;
    } cases[] = {
        {cv::Mat(300, 300, CV_8UC1, cv::Scalar(90)), cv::Rect(400, 400, 50, 50)}, // outside
        {lowContrast, cv::Rect()},
        {cv::Mat(), cv::Rect()},
    };
    for (const auto &c : cases) {
        const NeuralDetectionResult result = detector.processFrame(c.frame, c.roi);
        EXPECT_FALSE(result.decoded);
        EXPECT_EQ(result.corners.meanConfidence, 0.0f); // CornerNet never ran
        EXPECT_EQ(result.grid.shape, 3);
        EXPECT_GE(result.latencyMs, 0.0);
    }
}

TEST(NeuralPipeline, StageBFindsTheSymbolInsideABrightSurround)
{
    // A lit field around a darker, off-centre plate: the centre half of the whole image misses
    // the symbol, the centre half of the selected region holds it.
    cv::Mat scene(480, 640, CV_8UC1, cv::Scalar(235));
    const cv::Rect plate(250, 140, 360, 300);
    scene(plate).setTo(120);
    bool brightSurround = false;
    const cv::Rect region = selectDetectionRegion(scene, brightSurround);
    ASSERT_TRUE(brightSurround);
    const float x0 = region.x + region.width / 4.0f, x1 = region.x + 3 * region.width / 4.0f;
    const float y0 = region.y + region.height / 4.0f, y1 = region.y + 3 * region.height / 4.0f;
    const cv::Point2f symbolQuad[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    const ModuleGrid grid = uinscene::encodeGrid(kUin, 16, 16);
    const cv::Mat symbol = uinscene::drawGrid(grid, 12, 0, 120, 20);
    cv::Mat placed;
    cv::resize(symbol, placed, cv::Size(int(x1 - x0), int(y1 - y0)), 0, 0, cv::INTER_AREA);
    placed.copyTo(scene(cv::Rect(int(x0), int(y0), placed.cols, placed.rows)));
    bool stillBright = false;
    ASSERT_EQ(selectDetectionRegion(scene, stillBright), region);

    NeuralDataMatrixDetector detector = readerDetector();
    const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
    ASSERT_TRUE(result.decoded);
    EXPECT_EQ(result.text, kUin);
    expectCornersNear(result.corners, symbolQuad, 4.0f);

    // The same scene cut below 80 pixels wide runs stage A only.
    const cv::Rect narrow(region.x + region.width / 2 - 39, 0, 79, 480);
    EXPECT_FALSE(detector.processFrame(scene, narrow).decoded);
}

TEST(NeuralPipeline, UndecodableSymbolLeavesItsGridAsThePartialResult)
{
    // A well-formed symbol that holds no UIN: GridNet is confident, the soft decoder refuses.
    NeuralDataMatrixDetector detector = readerDetector();
    const cv::Point2f symbolQuad[4] = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
    const cv::Mat scene = sceneWithSymbol(cv::Size(400, 400), 16, 16, symbolQuad, "ABCDEFGHIJ");
    const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
    EXPECT_FALSE(result.decoded);
    EXPECT_TRUE(result.text.isEmpty());
    EXPECT_TRUE(result.grid.confident);
    EXPECT_EQ(result.grid.rows, 16);
    EXPECT_FALSE(result.decode.ok);
    EXPECT_TRUE(result.corners.found);
    expectCornersNear(result.corners, symbolQuad, 3.0f);
}

TEST(NeuralPipeline, StartCornerOrderPutsLongSidesHorizontalFirst)
{
    const cv::Point2f square[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const cv::Point2f wide[4] = {{0, 0}, {40, 0}, {40, 10}, {0, 10}};
    const cv::Point2f tall[4] = {{0, 0}, {10, 0}, {10, 40}, {0, 40}};
    const cv::Point2f justSquare[4] = {{0, 0}, {12.5f, 0}, {12.5f, 10}, {0, 10}}; // exactly 1.25
    EXPECT_EQ(neural_detail::startCornerOrder(square), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(neural_detail::startCornerOrder(wide), (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(neural_detail::startCornerOrder(tall), (std::vector<int>{1, 3, 0, 2}));
    EXPECT_EQ(neural_detail::startCornerOrder(justSquare), (std::vector<int>{0, 1, 2, 3}));
}

TEST(NeuralPipeline, StageCReadsAnEightByThirtyTwoThatCornerNetMissed)
{
    // The corner stub never passes its confidence gate, so only the classical locator can
    // find the symbol; its quad starts at the top timing row's start. Dark metal, so the
    // region is the whole image (no bright surround).
    NeuralDataMatrixDetector detector(stubConfig("corner_low_min.onnx", "grid_reader.onnx"));
    const float a = 17.0f * static_cast<float>(CV_PI) / 180.0f;
    const cv::Point2f centre(200, 150), ex(std::cos(a), std::sin(a)), ey(-std::sin(a), std::cos(a));
    const cv::Point2f hx = ex * 128.0f, hy = ey * 32.0f;
    const cv::Point2f symbolQuad[4] = {centre - hx - hy, centre + hx - hy, centre + hx + hy,
                                       centre - hx + hy};

    const NeuralDetectionResult read =
        detector.processFrame(sceneWithSymbol({400, 300}, 8, 32, symbolQuad, kUin, 90), cv::Rect());
    ASSERT_TRUE(read.decoded);
    EXPECT_EQ(read.text, kUin);
    EXPECT_EQ(read.grid.shape, 2);
    expectCornersNear(read.corners, symbolQuad, 4.0f);

    // Without a UIN in it, a well-matched 8x32 from the locator is kept as the partial grid.
    const NeuralDetectionResult partial = detector.processFrame(
        sceneWithSymbol({400, 300}, 8, 32, symbolQuad, "ABCDEFGH", 90), cv::Rect());
    EXPECT_FALSE(partial.decoded);
    EXPECT_EQ(partial.grid.shape, 2);
    EXPECT_GE(partial.grid.score, 0.85f);
    EXPECT_TRUE(partial.corners.found);
    EXPECT_GE(partial.corners.meanConfidence, 0.8068182f);
}

TEST(NeuralPipeline, PartialGridsAreRankedByScorePlusACanonicalFormBonus)
{
    // Constant grid stubs: perfect 16x16 (score 1, canonical: rank 3), a 14x14 with 7 border
    // faults (0.865, still canonical: rank 2.865), an 8x32 at 76/88 and a timing failure.
    NeuralDataMatrixDetector perfect(stubConfig("corner_centre.onnx", "grid_all_perfect.onnx"));
    NeuralDataMatrixDetector faulty(stubConfig("corner_centre.onnx", "grid_keep_first.onnx"));
    NeuralDataMatrixDetector rectangular(
        stubConfig("corner_centre.onnx", "grid_8x32_alignment_wrong.onnx"));
    NeuralDataMatrixDetector timing(stubConfig("corner_centre.onnx", "grid_timing_fail.onnx"));
    const cv::Mat patch(128, 128, CV_8UC1, cv::Scalar(128));
    const auto detection = [](float x) {
        CornerDetection d;
        d.found = true;
        d.corners[0] = {x, 0};
        d.corners[1] = {x + 50, 0};
        d.corners[2] = {x + 50, 50};
        d.corners[3] = {x, 50};
        return d;
    };
    using Peer = NeuralDetectorTestPeer;
    {
        Peer::SearchState state;
        NeuralDetectionResult result;
        EXPECT_FALSE(
            Peer::decodeFromPatch(faulty, state, result, patch, detection(1), true, false));
        EXPECT_NEAR(state.bestRank, 2.0f + 45.0f / 52, 1e-5);
        EXPECT_FALSE(
            Peer::decodeFromPatch(perfect, state, result, patch, detection(2), true, false));
        EXPECT_FLOAT_EQ(state.bestRank, 3.0f);
        EXPECT_EQ(result.corners.corners[0].x, 2.0f);
        // Equal rank does not replace; a lower one neither; not confident records nothing.
        Peer::decodeFromPatch(perfect, state, result, patch, detection(3), true, false);
        Peer::decodeFromPatch(faulty, state, result, patch, detection(4), true, false);
        Peer::decodeFromPatch(timing, state, result, patch, detection(5), true, false);
        EXPECT_EQ(result.corners.corners[0].x, 2.0f);
        EXPECT_EQ(state.bestGrid.shape, 1);
        EXPECT_FALSE(state.decoded);
    }
    {
        // Strict (stage C) keeps only 8x32 grids of score 0.85 or more; no partial without leave.
        Peer::SearchState state;
        NeuralDetectionResult result;
        Peer::decodeFromPatch(perfect, state, result, patch, detection(1), true, true);
        Peer::decodeFromPatch(perfect, state, result, patch, detection(2), false, false);
        EXPECT_FALSE(state.bestGrid.confident);
        EXPECT_EQ(state.bestRank, -1.0f);
        Peer::decodeFromPatch(rectangular, state, result, patch, detection(3), true, true);
        EXPECT_EQ(state.bestGrid.shape, 2);
        EXPECT_EQ(result.corners.corners[0].x, 3.0f);
    }
}

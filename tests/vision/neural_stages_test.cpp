/*
 * Checks the two network stages of the detector separately, then together. Stub models with known
 * outputs are loaded through stubConfig, and NeuralDetectorTestPeer calls runCornerNet,
 * rectifyPatch and runGridNet directly, so an expected score or corner can be worked out by hand.
 * The pure helpers in neural_detail are fed logits built by patternLogits, in some cases damaged
 * on purpose to hit a chosen agreement fraction. The last two tests go through processFrame, to
 * show that NaN outputs yield no reading and that one detector can be shared by several threads.
 */
#include "NeuralTestSupport.h"
#include "UinScenes.h"

#include "vision/SymbolImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

// Turns a confidence logit into the probability the detector is expected to report; the tests use
// a logit of 2, which gives about 0.8808.
float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// Logits (+3 dark, -3 light) of an ideal finder/timing pattern with an all-light interior.
std::vector<float> patternLogits(int rows, int cols)
{
    // Row-major, one logit per module. The cells fixed by the pattern number 52 for 14x14, 60 for
    // 16x16 and, with the 12 inner cells set below, 88 for 8x32; these are the denominators of the
    // agreement fractions in the tests.
    std::vector<float> logits(rows * cols, -3.0f);
    const auto set = [&](int r, int c, bool dark) { logits[r * cols + c] = dark ? 3.0f : -3.0f; };
    // The top row alternates starting dark at the left, so with an even column count its last cell
    // is light. The bottom row is solid dark.
    for (int c = 0; c < cols; ++c) {
        set(0, c, c % 2 == 0);
        set(rows - 1, c, true);
    }
    // The left column is solid. The right column's parity is counted up from the bottom row: with
    // 14 rows, row 12 is light and row 1 is dark, which keeps the alternation going into the light
    // top-right corner.
    for (int r = 1; r < rows - 1; ++r) {
        set(r, 0, true);
        set(r, cols - 1, (rows - 1 - r) % 2 == 0);
    }
    // The 8x32 shape also has a fixed pair of columns in its middle: column 15 alternates, dark on
    // odd rows, and column 16 is solid. Rows 0 and 7 are left to the border loops, so this adds 6
    // x 2 = 12 cells to the 76 of the border.
    if (rows == 8 && cols == 32) {
        for (int r = 1; r <= 6; ++r) {
            set(r, 15, r % 2 == 1);
            set(r, 16, true);
        }
    }
    return logits;
}

// Turns the first `count` expected-dark modules of the left column light.
void flipLeftColumn(std::vector<float> &logits, int cols, int count)
{
    // Starts at row 1, so the corner shared with the top row stays dark. The count must stay below
    // the number of rows, or the write runs past the grid.
    for (int r = 1; r <= count; ++r)
        logits[r * cols] = -3.0f;
}

} // namespace

// ---- CornerNet stage ---------------------------------------------------------------------

TEST(NeuralCornerStage, ConfidenceGatesDecideFoundButCornersAreAlwaysFilled)
{
    // Twice as wide as high, so that mixing up the x and y scales would show: the centre half runs
    // from (50, 25) to (150, 75).
    const cv::Mat image(100, 200, CV_8UC1, cv::Scalar(128));
    // A mean of exactly 0.5 still counts as found, so reaching the threshold is enough. In the
    // last case the four confidences sum to 4 x 0.7625 = 3.05; one is 0.35, so the other three
    // average 0.9 and only the gate on the smallest can reject it.
    const struct
    {
        const char *stub;
        bool found;
        float mean;
    } cases[] = {
        {"corner_centre.onnx", true, 0.9f},
        {"corner_at_threshold.onnx", true, 0.5f},
        {"corner_low_min.onnx", false, 0.7625f}, // mean passes, smallest (0.35) does not
    };
    for (const auto &c : cases) {
        NeuralDataMatrixDetector detector(stubConfig(c.stub, "grid_reader.onnx"));
        const CornerDetection cd = NeuralDetectorTestPeer::runCornerNet(detector, image);
        EXPECT_EQ(cd.found, c.found) << c.stub;
        EXPECT_NEAR(cd.meanConfidence, c.mean, 1e-5) << c.stub;
        // Checked for the rejected case too: a detection that is not found still carries its
        // corners.
        EXPECT_NEAR(cd.corners[0].x, 50.0f, 1e-3);
        EXPECT_NEAR(cd.corners[0].y, 25.0f, 1e-3);
        EXPECT_NEAR(cd.corners[2].x, 150.0f, 1e-3);
        EXPECT_NEAR(cd.corners[2].y, 75.0f, 1e-3);
    }
    NeuralDetectorConfig strict = stubConfig("corner_centre.onnx", "grid_reader.onnx");
    // The same stub passed above with its mean of 0.9; raising the configured threshold over that
    // must reject it.
    strict.cornerConfThreshold = 0.95f;
    NeuralDataMatrixDetector detector(strict);
    EXPECT_FALSE(NeuralDetectorTestPeer::runCornerNet(detector, image).found);
}

TEST(NeuralCornerStage, CoordinatesAreClampedAndConfidencesKeptAsGiven)
{
    NeuralDataMatrixDetector detector(stubConfig("corner_clamped.onnx", "grid_reader.onnx"));
    const CornerDetection cd = NeuralDetectorTestPeer::runCornerNet(
        detector, cv::Mat(120, 300, CV_8UC3, cv::Scalar::all(90)));
    EXPECT_TRUE(cd.found);
    // The limits are the image's width and height themselves, 300 and 120, not the last pixel
    // indices 299 and 119.
    const cv::Point2f expected[4] = {{0, 0}, {300, 0}, {300, 120}, {0, 120}};
    const float confidence[4] = {0.9f, 0.8f, 0.7f, 0.6f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cd.corners[i], expected[i]) << i;
        EXPECT_FLOAT_EQ(cd.confidence[i], confidence[i]);
    }
    EXPECT_FLOAT_EQ(cd.meanConfidence, 0.75f);
}

TEST(NeuralCornerStage, UnusableInputsNeverReachTheNetwork)
{
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    // An empty image, one only 15 pixels wide, and one with two channels; the tests here pass one
    // or three channels otherwise.
    const cv::Mat inputs[] = {cv::Mat(), cv::Mat(100, 15, CV_8UC1, cv::Scalar(9)),
                              cv::Mat(100, 100, CV_8UC2, cv::Scalar(9, 9))};
    for (const cv::Mat &input : inputs) {
        const CornerDetection cd = NeuralDetectorTestPeer::runCornerNet(detector, input);
        EXPECT_FALSE(cd.found);
        EXPECT_EQ(cd.meanConfidence, 0.0f); // untouched: the network never ran
        EXPECT_EQ(cd.corners[2], cv::Point2f());
    }
}

TEST(NeuralCornerStage, BlobSideIsAtLeast32AndPixelsAreScaledBy1Over255)
{
    // The stub's confidences are the means of the blob's 32x32 blocks: 36 of them at 192, a
    // single (unreadable) one at 32, and a failing pass below 32.
    const cv::Mat white(200, 200, CV_8UC1, cv::Scalar(255));
    // 51 / 255 = 0.2, the confidence expected below; white gives 255 / 255 = 1.
    const cv::Mat grey(200, 200, CV_8UC1, cv::Scalar(51));
    NeuralDetectorConfig config = stubConfig("corner_block_mean.onnx", "grid_reader.onnx");
    config.cornerInputSize = 16;
    NeuralDataMatrixDetector tiny(config);
    // Set up before the pass, so that a failure message from it would be caught.
    MessageCapture capture;
    const CornerDetection atLeast32 = NeuralDetectorTestPeer::runCornerNet(tiny, white);
    // The silence is what shows that the configured side of 16 was raised to 32: a smaller blob
    // would make the pass fail, and a failed pass is logged.
    EXPECT_TRUE(capture.all().isEmpty()) << capture.all().join('\n').toStdString();
    EXPECT_EQ(atLeast32.meanConfidence, 0.0f);
    EXPECT_EQ(atLeast32.corners[2], cv::Point2f()); // outputs not readable as four corners

    config.cornerInputSize = 192;
    NeuralDataMatrixDetector full(config);
    EXPECT_NEAR(NeuralDetectorTestPeer::runCornerNet(full, white).confidence[0], 1.0f, 1e-4);
    EXPECT_NEAR(NeuralDetectorTestPeer::runCornerNet(full, grey).confidence[3], 0.2f, 1e-4);
}

TEST(NeuralCornerStage, BrokenModelOutputsAreLoggedAndRejected)
{
    NeuralDataMatrixDetector detector(stubConfig("corner_wrong_names.onnx", "grid_reader.onnx"));
    // The model loads, so readiness alone does not reveal the wrong output names; the fault
    // appears only when a pass is run.
    ASSERT_TRUE(detector.isReady());
    MessageCapture capture;
    const CornerDetection cd =
        NeuralDetectorTestPeer::runCornerNet(detector, cv::Mat(100, 100, CV_8UC1, cv::Scalar(9)));
    EXPECT_FALSE(cd.found);
    EXPECT_TRUE(capture.contains("CornerNet forward failed:"));
}

TEST(NeuralCornerStage, RefinedQuadIsAdoptedOnlyWhenCloseAndConfidencesFollowCorners)
{
    CornerDetection network;
    const cv::Point2f quad[4] = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};
    const float confidence[4] = {0.9f, 0.8f, 0.7f, 0.6f};
    for (int i = 0; i < 4; ++i) {
        network.corners[i] = quad[i];
        network.confidence[i] = confidence[i];
    }
    network.meanConfidence = 0.75f;

    // Same square, a little tighter, listed from the bottom-left corner onwards.
    CornerDetection adopted = network;
    // Corner 0 here lies next to the network's corner 3, corner 1 next to its corner 0, and so on.
    // Every corner is 3 pixels off on both axes, about 4.2 in all, and the area is 94 x 94 = 8836
    // against 10000.
    const cv::Point2f rotated[4] = {{103, 197}, {103, 103}, {197, 103}, {197, 197}};
    ASSERT_TRUE(neural_detail::adoptRefinedQuad(adopted, rotated));
    // The network's confidences taken in the new corner order: 0.6 belonged to the bottom-left
    // corner, which now comes first. Reordering leaves the mean at 0.75.
    const float followed[4] = {0.6f, 0.9f, 0.8f, 0.7f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(adopted.corners[i], rotated[i]);
        EXPECT_FLOAT_EQ(adopted.confidence[i], followed[i]);
    }
    EXPECT_FLOAT_EQ(adopted.meanConfidence, 0.75f);

    // A corner may move by up to a tenth of the longest side.
    CornerDetection nearly = network;
    // The last corner moves by (5, -7), about 8.6 pixels, which is under a tenth of the 100 pixel
    // side.
    const cv::Point2f oneCornerMoved[4] = {{100, 100}, {200, 100}, {200, 200}, {105, 193}};
    EXPECT_TRUE(neural_detail::adoptRefinedQuad(nearly, oneCornerMoved));

    const cv::Point2f doubleArea[4] = {{80, 80}, {221, 80}, {221, 221}, {80, 221}}; // 1.99x
    const cv::Point2f tooFar[4] = {{140, 100}, {240, 100}, {240, 200}, {140, 200}}; // 40 > 35
    const cv::Point2f tiny[4] = {{150, 150}, {165, 150}, {165, 165}, {150, 165}};
    // Area and centre pass, but one corner jumped 39 px (over 0.1 of the side): the
    // parallelogram guess of a far corner under perspective.
    const cv::Point2f oneCornerJumped[4] = {{100, 100}, {200, 100}, {200, 200}, {125, 170}};
    for (const auto *refined : {doubleArea, tooFar, tiny, oneCornerJumped}) {
        // A fresh copy for each candidate, since the call changes its argument when it accepts; a
        // refusal must leave corners and confidences as the network gave them.
        CornerDetection kept = network;
        EXPECT_FALSE(neural_detail::adoptRefinedQuad(kept, refined));
        EXPECT_EQ(kept.corners[0], quad[0]);
        EXPECT_FLOAT_EQ(kept.confidence[0], 0.9f);
    }
}

// ---- GridNet stage -----------------------------------------------------------------------

TEST(NeuralGridStage, LogitScoreAgreementAndTimingGate)
{
    // Starts at a value no fraction can have, so an output that was never written would fail the
    // check.
    float agreement = -1.0f;
    std::vector<float> perfect = patternLogits(14, 14);
    std::vector<float> withConfidence = perfect;
    // Appends 196 confidence logits of 2 behind the 196 module logits; the second pointer passed
    // below starts at that offset.
    withConfidence.resize(2 * 14 * 14, 2.0f);
    const float value = neural_detail::gridLogitScore(
        withConfidence.data(), withConfidence.data() + 196, 14, 14, &agreement);
    EXPECT_FLOAT_EQ(agreement, 1.0f);
    // Three terms: 0.15 times the mean logit size of 3, 4 times the agreement of 1, and 1.5 times
    // the mean confidence of 0.8808, which makes about 5.77.
    EXPECT_NEAR(value, 0.15f * 3.0f + 4.0f + 1.5f * sigmoid(2.0f), 1e-5);

    const struct
    {
        int flipped;
        float agreement;
    } flips[] = {{8, 44.0f / 52}, {15, 37.0f / 52}};
    for (const auto &f : flips) {
        std::vector<float> logits = perfect;
        // The left column has only 12 cells between its corners, so 15 flips become 12 here and 3
        // in the bottom row, leaving 52 - 15 = 37 matching cells. The confidence pointer may be
        // null, as in the call below.
        flipLeftColumn(logits, 14, std::min(f.flipped, 12));
        for (int c = 0; c < f.flipped - 12; ++c)
            logits[13 * 14 + c] = -3.0f; // the rest from the bottom row
        neural_detail::gridLogitScore(logits.data(), nullptr, 14, 14, &agreement);
        EXPECT_NEAR(agreement, f.agreement, 1e-6) << f.flipped;
    }

    // With both alternating edges solid dark, 7 cells of the top row and 6 of the right column are
    // wrong, yet 39 of 52 would still match. The zero for both value and agreement therefore comes
    // from the timing gate, not from the count.
    std::vector<float> allDark = perfect;
    for (int c = 0; c < 14; ++c)
        allDark[c] = 3.0f;
    for (int r = 1; r < 13; ++r)
        allDark[r * 14 + 13] = 3.0f;
    EXPECT_EQ(neural_detail::gridLogitScore(allDark.data(), nullptr, 14, 14, &agreement), 0.0f);
    EXPECT_EQ(agreement, 0.0f);

    // Only the 12 middle cells are inverted. The border stays perfect, so the timing gate passes
    // and 88 - 12 = 76 cells agree.
    std::vector<float> rectangular = patternLogits(8, 32);
    for (int r = 1; r <= 6; ++r) {
        rectangular[r * 32 + 15] = -rectangular[r * 32 + 15];
        rectangular[r * 32 + 16] = -rectangular[r * 32 + 16];
    }
    neural_detail::gridLogitScore(rectangular.data(), nullptr, 8, 32, &agreement);
    EXPECT_NEAR(agreement, 76.0f / 88, 1e-6);

    std::vector<float> notANumber = perfect;
    notANumber[0] = NAN; // reads light, adds nothing to the margin
    const float nanValue =
        neural_detail::gridLogitScore(notANumber.data(), nullptr, 14, 14, &agreement);
    EXPECT_TRUE(std::isfinite(nanValue));
    // Cell 0 is expected dark, so reading NaN as light costs exactly one of the 52 cells.
    EXPECT_NEAR(agreement, 51.0f / 52, 1e-6);
}

TEST(NeuralGridStage, FirstShapeChoiceFavoursTheSmallerCodeOnTies)
{
    // Arguments are in shape order: 0 is 14x14, 1 is 16x16, 2 is 8x32. The largest wins and a tie
    // goes to the lowest index.
    EXPECT_EQ(neural_detail::firstShapeChoice(1.0f, 1.0f, 0.5f), 0);
    EXPECT_EQ(neural_detail::firstShapeChoice(0.5f, 1.0f, 1.0f), 1);
    EXPECT_EQ(neural_detail::firstShapeChoice(0.2f, 0.5f, 0.9f), 2);
    EXPECT_EQ(neural_detail::firstShapeChoice(1.0f, 1.0f, 1.0f), 0);
}

TEST(NeuralGridStage, ShapeChoiceAndCompetitionThroughTheNetwork)
{
    // A flat patch is enough, because these stubs give constant outputs whatever the image shows.
    const cv::Mat patch(128, 128, CV_8UC1, cv::Scalar(128));
    const struct
    {
        const char *stub;
        int shape;
        float score;
        bool confident;
    } cases[] = {
        {"grid_all_perfect.onnx", 1, 1.0f, true},
        {"grid_compete.onnx", 1, 1.0f, true},          // 14x14 at 0.71 loses to 16x16
        {"grid_keep_first.onnx", 0, 45.0f / 52, true}, // 0.865 stays though 16x16 is perfect
        {"grid_invalid_first.onnx", 3, 0.0f, false},   // no other shape is tried
        {"grid_timing_fail.onnx", 1, 0.0f, false},     // others invalid: gate leaves 0
        {"grid_8x32_alignment_wrong.onnx", 2, 76.0f / 88, true},
    };
    // Shape 3 stands for no shape, the initial state, and has no bits to check. The timing case
    // differs: it keeps shape 1 with its grid filled in, but scores 0 and is not confident.
    for (const auto &c : cases) {
        NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", c.stub));
        const GridPrediction grid = NeuralDetectorTestPeer::runGridNet(detector, patch);
        EXPECT_EQ(grid.shape, c.shape) << c.stub;
        EXPECT_NEAR(grid.score, c.score, 1e-6) << c.stub;
        EXPECT_EQ(grid.confident, c.confident) << c.stub;
        if (grid.shape == 3) {
            EXPECT_TRUE(grid.bits.isEmpty());
            continue;
        }
        ASSERT_EQ(grid.bits.size(), grid.rows * grid.cols);
        ASSERT_EQ(grid.confidence.rows, grid.rows);
        ASSERT_EQ(grid.confidence.cols, grid.cols);
        EXPECT_NEAR(grid.confidence.at<float>(0, 0), sigmoid(2.0f), 1e-5);
    }

    NeuralDataMatrixDetector perfect(stubConfig("corner_centre.onnx", "grid_all_perfect.onnx"));
    const GridPrediction grid = NeuralDetectorTestPeer::runGridNet(perfect, patch);
    const std::vector<float> expected = patternLogits(16, 16);
    // Bits are row-major with 1 for dark, the same layout as the logits.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(grid.bits[i], expected[i] > 0 ? 1 : 0) << i;
}

TEST(NeuralGridStage, UnusablePatchesAndBrokenModelsGiveTheInitialPrediction)
{
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_all_perfect.onnx"));
    for (const cv::Mat &patch : {cv::Mat(), cv::Mat(15, 128, CV_8UC1, cv::Scalar(1)),
                                 cv::Mat(128, 128, CV_8UC2, cv::Scalar(1, 1))}) {
        EXPECT_EQ(NeuralDetectorTestPeer::runGridNet(detector, patch).shape, 3);
    }
    NeuralDataMatrixDetector broken(stubConfig("corner_centre.onnx", "grid_wrong_names.onnx"));
    MessageCapture capture;
    const GridPrediction grid =
        NeuralDetectorTestPeer::runGridNet(broken, cv::Mat(128, 128, CV_8UC1, cv::Scalar(1)));
    EXPECT_EQ(grid.shape, 3);
    EXPECT_FALSE(grid.confident);
    EXPECT_TRUE(capture.contains("GridNet forward failed:"));
}

TEST(NeuralGridStage, RectifyPatchNeedsAConvexQuadOf256AndPutsCornerZeroTopLeft)
{
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(100));
    const cv::Point2f small[4] = {{10, 10}, {25, 10}, {25, 27}, {10, 27}};  // 15 x 17 = 255
    const cv::Point2f enough[4] = {{10, 10}, {26, 10}, {26, 26}, {10, 26}}; // 16 x 16 = 256
    EXPECT_TRUE(NeuralDetectorTestPeer::rectifyPatch(detector, image, small).empty());
    EXPECT_EQ(NeuralDetectorTestPeer::rectifyPatch(detector, image, enough).size(),
              cv::Size(128, 128));

    // A bright mark at the quad's corner 0 (here the image's bottom-right) lands top-left.
    image(cv::Rect(150, 150, 20, 20)).setTo(250);
    // The quad is listed from its bottom-right corner, a half turn. Its 120 pixel side maps to
    // 128, so patch pixel (5, 5) comes from about 4.7 pixels inside (170, 170), within the mark,
    // while (122, 122) comes from near (50, 50), which is plain background.
    const cv::Point2f turned[4] = {{170, 170}, {50, 170}, {50, 50}, {170, 50}};
    const cv::Mat patch = NeuralDetectorTestPeer::rectifyPatch(detector, image, turned);
    ASSERT_EQ(patch.size(), cv::Size(128, 128));
    EXPECT_EQ(patch.at<uchar>(5, 5), 250);
    EXPECT_EQ(patch.at<uchar>(122, 122), 100);
}

TEST(NeuralGridStage, ReaderStubReadsARenderedSymbol)
{
    // The reading stub samples the patch at module centres: proves the plumbing from patch to
    // bits (orientation, row order) with a real symbol.
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    for (const auto &[rows, cols] : {std::pair{14, 14}, std::pair{16, 16}, std::pair{8, 32}}) {
        const ModuleGrid symbol = uinscene::encodeGrid("1234567890123456", rows, cols);
        ASSERT_TRUE(isBinaryGrid(symbol));
        cv::Mat drawn;
        // Every shape is stretched to the square patch size that rectifyPatch produces, so a
        // module of an 8x32 symbol ends up 4 pixels wide and 16 high.
        cv::resize(uinscene::drawGrid(symbol, 8, 0), drawn, cv::Size(128, 128), 0, 0,
                   cv::INTER_AREA);
        const GridPrediction grid = NeuralDetectorTestPeer::runGridNet(detector, drawn);
        EXPECT_EQ(grid.shape, rows == 14 ? 0 : rows == 16 ? 1 : 2);
        EXPECT_FLOAT_EQ(grid.score, 1.0f);
        EXPECT_EQ(grid.moduleGrid(), symbol);
    }
}

TEST(NeuralStages, NotANumberOutputsAreRejectedNotPropagated)
{
    NeuralDataMatrixDetector corners(stubConfig("corner_not_a_number.onnx", "grid_reader.onnx"));
    const CornerDetection cd =
        NeuralDetectorTestPeer::runCornerNet(corners, cv::Mat(100, 100, CV_8UC1, cv::Scalar(90)));
    EXPECT_FALSE(cd.found);

    NeuralDataMatrixDetector grids(stubConfig("corner_centre.onnx", "grid_not_a_number.onnx"));
    const GridPrediction grid =
        NeuralDetectorTestPeer::runGridNet(grids, cv::Mat(128, 128, CV_8UC1, cv::Scalar(90)));
    EXPECT_EQ(grid.shape, 1);
    EXPECT_EQ(grid.bits, QByteArray(256, '\0')); // NaN reads light
    // A 16x16 border has 60 cells, of which 8 in the top row and 7 in the right column are
    // expected light: 15 / 60 = 0.25.
    EXPECT_NEAR(grid.score, 15.0f / 60, 1e-6);   // only the expected-light cells agree
    EXPECT_FALSE(grid.confident);

    // Through the whole pipeline nothing is decoded and nothing throws.
    cv::Mat scene(400, 400, CV_8UC1, cv::Scalar(200));
    // The dark block gives the frame contrast; a flat frame would be turned away before the
    // networks ran, and the test would prove nothing.
    scene(cv::Rect(150, 150, 100, 100)).setTo(30);
    NeuralDataMatrixDetector both(stubConfig("corner_not_a_number.onnx", "grid_not_a_number.onnx"));
    EXPECT_FALSE(both.processFrame(scene, cv::Rect()).decoded);
}

TEST(NeuralStages, ConcurrentCallsOnOneDetectorAgree)
{
    // The network mutex serialises passes; results must not mix between threads.
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    const ModuleGrid symbol = uinscene::encodeGrid("1234567890123456", 16, 16);
    cv::Mat scene(400, 400, CV_8UC1, cv::Scalar(200));
    cv::Mat drawn;
    cv::resize(uinscene::drawGrid(symbol, 12, 0, 200, 40), drawn, cv::Size(200, 200), 0, 0,
               cv::INTER_AREA);
    // Placed on the centre half of the frame, from 100 to 300 on both axes, where the corner stub
    // puts its quad.
    drawn.copyTo(scene(cv::Rect(100, 100, 200, 200)));
    std::vector<std::thread> threads;
    std::atomic<int> decoded{0};
    for (int t = 0; t < 4; ++t) {
        // The detector, scene and counter are captured by reference, so they have to outlive the
        // threads. The threads only read the scene, and the counter is atomic because all four add
        // to it.
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                const NeuralDetectionResult result = detector.processFrame(scene, cv::Rect());
                decoded += result.decoded && result.text == "1234567890123456" ? 1 : 0;
            }
        });
    }
    // Joining has to come before the count is read and before the captured locals go out of scope.
    for (std::thread &thread : threads)
        thread.join();
    // 4 threads x 3 frames. A reading with the wrong text is not counted, so mixed-up results
    // would lower the total just as a missed one would.
    EXPECT_EQ(decoded.load(), 12);
}

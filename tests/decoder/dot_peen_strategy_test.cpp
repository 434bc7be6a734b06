/*
 * Renders synthetic dot-peened symbols into grey frames and runs the complete DotPeen strategy on
 * them through decodeDotPeen. The module matrix is encoded, optionally turned or overwritten,
 * drawn at a known centre and converted to a QImage; the outcome is then checked for its text, its
 * grid and where the corners lie. Matrices that hold no valid data must never yield a text, though
 * a grid may still be reported for them. Random content comes from fixed seeds, so failures can be
 * repeated.
 */
#include "decoder/DotPeenStrategy.h"
#include "decoder/EyepieceField.h"

#include "common/DotPeenRenderer.h"

#include <QImage>

#include <gtest/gtest.h>

#include <random>

using namespace dotpeen_test;

namespace {

const QString kUin = QStringLiteral("4607012345678904");

// Copies row by row because QImage pads its scan lines to four bytes and a cv::Mat may have a
// stride of its own; one block copy would shear images whose width is not a multiple of four. The
// input must be 8-bit with one channel.
QImage toImage(const cv::Mat &grey)
{
    QImage image(grey.cols, grey.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.scanLine(y), grey.ptr(y), size_t(grey.cols));
    return image;
}

// The mean of the corners does not depend on their order, so one check serves symbols in any
// rotation.
QPointF centreOf(const std::array<QPointF, 4> &corners)
{
    return (corners[0] + corners[1] + corners[2] + corners[3]) / 4.0;
}

// quarterTurns rotates the module matrix before drawing, while angle tilts the drawn symbol.
// Together they reach orientations in all four quadrants: one quarter turn with an angle of 30,
// for example.
struct FrameCase
{
    const char *name;
    DmtxSymbolSize size;
    int quarterTurns;
    double pitch;
    double angle;
    double missing;
    int extraDots;
    double perspective;
};

} // namespace

TEST(DotPeenStrategy, ReadsDotPeenedSymbolsFromFrames)
{
    const FrameCase cases[] = {
        {"14x14", DmtxSymbol14x14, 0, 10.0, 7.0, 0.0, 0, 0.0},
        {"14x14 turned", DmtxSymbol14x14, 1, 10.0, 30.0, 0.0, 0, 0.0},
        {"14x14 upside down", DmtxSymbol14x14, 2, 10.0, 53.0, 0.0, 0, 0.0},
        {"14x14 turned back", DmtxSymbol14x14, 3, 10.0, -14.0, 0.0, 0, 0.0},
        {"14x14 missing and extra dots", DmtxSymbol14x14, 1, 10.0, 20.0, 0.04, 5, 0.0},
        {"14x14 slight perspective", DmtxSymbol14x14, 0, 10.0, 12.0, 0.0, 0, 0.03},
        {"16x16", DmtxSymbol16x16, 0, 12.0, 7.0, 0.0, 0, 0.0},
        {"16x16 turned", DmtxSymbol16x16, 3, 12.0, 76.0, 0.0, 0, 0.0},
        {"8x32", DmtxSymbol8x32, 0, 10.0, 7.0, 0.0, 0, 0.0},
        {"8x32 upside down", DmtxSymbol8x32, 2, 10.0, 53.0, 0.0, 0, 0.0},
    };
    for (const FrameCase &c : cases) {
        const cv::Mat symbol = turned(encodeModules(kUin.toStdString(), c.size), c.quarterTurns);
        Style style;
        style.pitch = c.pitch;
        style.angleDeg = c.angle;
        style.missing = c.missing;
        style.extraDots = c.extraDots;
        style.perspective = c.perspective;
        style.noise = 1.0;
        style.texture = 2.0;
        // Cases with the same number of quarter turns share a seed, such as 103 for three turns;
        // they still differ in angle or symbol size.
        style.seed = 100 + c.quarterTurns;
        const Rendered r = renderSymbol(symbol, {640, 480}, {330, 230}, style);
        // A budget of 0 means no time limit, so the result does not depend on the speed of the
        // machine.
        const dmx::DecodeOutcome out = decodeDotPeen(toImage(r.image), 0);
        EXPECT_EQ(out.text, kUin) << c.name;
        EXPECT_FALSE(out.partial);
        EXPECT_FALSE(out.metadata.has_value());
        // The grid is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(out.grid.has_value()) << c.name;
        EXPECT_EQ(out.grid->errorKind, 0);
        EXPECT_TRUE(isBinaryGrid(out.grid->grid));
        const QPointF centre = centreOf(out.grid->corners);
        EXPECT_NEAR(centre.x(), 330.0, 12.0) << c.name;
        EXPECT_NEAR(centre.y(), 230.0, 12.0) << c.name;
    }
}

TEST(DotPeenStrategy, CornersAreInFullImageCoordinatesOnLargeFrames)
{
    // A wide frame with a round field of view is searched inside the field only; the corners
    // must still lie on the symbol in the frame.
    Style style;
    style.noise = 1.0;
    style.texture = 2.0;
    style.seed = 7;
    style.angleDeg = 9.0;
    const cv::Mat symbol = encodeModules(kUin.toStdString(), DmtxSymbol14x14);
    Rendered r = renderSymbol(symbol, {1280, 720}, {700, 400}, style);
    // A dark surround outside a round field of view.
    cv::Mat mask = cv::Mat::zeros(r.image.size(), CV_8U);
    // The field spans about x 310 to 970 and y 30 to 690. The symbol's centre lies some 72 pixels
    // from the middle of the field, well inside it.
    cv::circle(mask, {640, 360}, 330, cv::Scalar(255), cv::FILLED);
    r.image.setTo(cv::Scalar(18), mask == 0);
    // The search runs in the field's square, so the corners carry its origin.
    const std::optional<QRect> roi = eyepieceRoi(toImage(r.image));
    ASSERT_TRUE(roi.has_value());
    // With an origin at x = 0 the check on x below would pass even if the offset were never added.
    // Here, forgetting it would put the centre near 700 - 310 = 390 instead of 700.
    EXPECT_GT(roi->x(), 0);
    const dmx::DecodeOutcome out = decodeDotPeen(toImage(r.image), 0);
    ASSERT_EQ(out.text, kUin);
    const QPointF centre = centreOf(out.grid->corners);
    EXPECT_NEAR(centre.x(), 700.0, 12.0);
    EXPECT_NEAR(centre.y(), 400.0, 12.0);
}

TEST(DotPeenStrategy, NegativesGiveNoReading)
{
    std::vector<std::pair<std::string, cv::Mat>> frames;
    Style metal;
    // Stronger texture and noise than in the readable frames, with an all-zero matrix, so any dots
    // found come from the surface alone.
    metal.texture = 8.0;
    metal.noise = 3.0;
    frames.emplace_back(
        "textured metal",
        renderSymbol(cv::Mat::zeros(14, 14, CV_8U), {640, 480}, {320, 240}, metal).image);
    Style rivets;
    rivets.noise = 1.0;
    rivets.texture = 2.0;
    rivets.angleDeg = 10.0;
    frames.emplace_back(
        "full grid of rivets",
        renderSymbol(cv::Mat::ones(14, 14, CV_8U), {640, 480}, {320, 240}, rivets).image);
    cv::Mat checker(16, 16, CV_8U);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            checker.at<uchar>(r, c) = (r + c) % 2;
    frames.emplace_back("checkered rivets",
                        renderSymbol(checker, {640, 480}, {320, 240}, rivets).image);
    // A symbol border around random dots: finder and timing are there, the data is not.
    std::mt19937 rng(5);
    for (int k = 0; k < 3; ++k) {
        cv::Mat fake = encodeModules(kUin.toStdString(), DmtxSymbol14x14);
        for (int r = 1; r < 13; ++r)
            for (int c = 1; c < 13; ++c)
                fake.at<uchar>(r, c) = rng() % 2;
        frames.emplace_back("finder around random dots " + std::to_string(k),
                            renderSymbol(fake, {640, 480}, {320, 240}, rivets).image);
    }
    for (const auto &[name, frame] : frames) {
        const dmx::DecodeOutcome out = decodeDotPeen(toImage(frame), 0);
        EXPECT_TRUE(out.text.isEmpty()) << name << " read " << out.text.toStdString();
        EXPECT_FALSE(out.partial);
        // A grid is allowed here but not required: the fakes have a genuine finder border. If
        // there is one, it must be marked as undecoded, not as a successful read.
        if (out.grid) {
            EXPECT_EQ(out.grid->errorKind, 2) << name;
        }
    }
}

TEST(DotPeenStrategy, UndecodableSymbolWithFinderIsReportedAsPartialGrid)
{
    // The same kind of fake as among the negatives, but here the grid is mandatory: its size and
    // position must be right although its data cannot be decoded.
    std::mt19937 rng(11);
    cv::Mat fake = encodeModules(kUin.toStdString(), DmtxSymbol14x14);
    for (int r = 1; r < 13; ++r)
        for (int c = 1; c < 13; ++c)
            fake.at<uchar>(r, c) = rng() % 2;
    Style style;
    style.noise = 1.0;
    style.texture = 2.0;
    style.angleDeg = 6.0;
    const Rendered r = renderSymbol(fake, {640, 480}, {320, 240}, style);
    const dmx::DecodeOutcome out = decodeDotPeen(toImage(r.image), 0);
    EXPECT_TRUE(out.text.isEmpty());
    ASSERT_TRUE(out.grid.has_value());
    EXPECT_EQ(out.grid->errorKind, 2);
    EXPECT_EQ(out.grid->grid.rows, 14);
    EXPECT_EQ(out.grid->grid.cols, 14);
    const QPointF centre = centreOf(out.grid->corners);
    EXPECT_NEAR(centre.x(), 320.0, 12.0);
    EXPECT_NEAR(centre.y(), 240.0, 12.0);
}

TEST(DotPeenStrategy, InputLimitsAndBudget)
{
    EXPECT_TRUE(decodeDotPeen(QImage(), 0).text.isEmpty());
    // Just 19 pixels wide but 400 high, so the narrow side alone has to rule the image out.
    const dmx::DecodeOutcome narrow = decodeDotPeen(QImage(19, 400, QImage::Format_Grayscale8), 0);
    EXPECT_TRUE(narrow.text.isEmpty());
    EXPECT_FALSE(narrow.grid.has_value());

    Style style;
    style.noise = 1.0;
    style.texture = 2.0;
    const Rendered r = renderSymbol(encodeModules(kUin.toStdString(), DmtxSymbol14x14), {640, 480},
                                    {320, 240}, style);
    // RGB input is converted to grey.
    const QImage colour = toImage(r.image).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(decodeDotPeen(colour, 0).text, kUin);
    // A budget used up before the first candidate gives nothing, not a stale or wrong reading.
    const dmx::DecodeOutcome late = decodeDotPeen(colour, 1);
    // The same image was read two lines earlier without a limit, so the empty result comes from
    // the budget of 1 ms. Not even an undecoded grid may be left over.
    EXPECT_TRUE(late.text.isEmpty());
    EXPECT_FALSE(late.grid.has_value());

    // A small view with no outline or lattice candidate is tried whole.
    const cv::Mat symbol = encodeModules(kUin.toStdString(), DmtxSymbol14x14);
    Style tight = style;
    // Without texture the ground offers less structure that could produce a candidate; the noise
    // of 1.0 is kept from the copied style.
    tight.texture = 0.0;
    const Rendered crop = renderSymbol(symbol, {150, 150}, {75, 75}, tight);
    EXPECT_EQ(decodeDotPeen(toImage(crop.image), 0).text, kUin);
}

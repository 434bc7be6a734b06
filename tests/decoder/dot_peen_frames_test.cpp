// Whole 1920x1080 frames through the DotPeen strategy's windowed search: cases its time budget
// used to lose (bright dots above all) and a search that must stop early.

#include "decoder/DotPeenStrategy.h"
#include "vision/DotPeenLocator.h"
#include "vision/DotPeenRegions.h"

#include "common/DotPeenRenderer.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace dotpeen_test;

namespace {

const QString kUin = QStringLiteral("4607012345678904");
const cv::Size kFrame(1920, 1080);
// Far more than the search needs, so the result never depends on the machine's speed, but
// positive, so the windowed search runs alone (no whole-frame search after it).
constexpr qint64 kGenerousBudgetMs = 5000;

QImage toImage(const cv::Mat &grey)
{
    QImage image(grey.cols, grey.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.scanLine(y), grey.ptr(y), size_t(grey.cols));
    return image;
}

struct FrameCase
{
    const char *name;
    DmtxSymbolSize size;
    double pitch;
    double angle;
    int polarity;
    cv::Point2f centre;
    double perspective = 0.0;
};

Rendered renderFrame(const FrameCase &c)
{
    Style style;
    style.pitch = c.pitch;
    style.angleDeg = c.angle;
    style.polarity = c.polarity;
    style.perspective = c.perspective;
    style.groundLevel = c.polarity > 0 ? 70.0 : 160.0;
    style.noise = 2.0;
    style.texture = 3.0;
    style.seed = 31;
    return renderSymbol(encodeModules(kUin.toStdString(), c.size), kFrame, c.centre, style);
}

} // namespace

TEST(DotPeenFrames, ReadsWhatTheBudgetUsedToLose)
{
    const FrameCase cases[] = {
        {"bright dots on dark metal", DmtxSymbol14x14, 10.0, 17.0, +1, {1300, 420}},
        {"bright 16x16", DmtxSymbol16x16, 10.0, 62.0, +1, {600, 700}},
        {"dark 14x14", DmtxSymbol14x14, 11.0, 33.0, -1, {400, 300}},
        {"small 16x16", DmtxSymbol16x16, 8.0, 20.0, -1, {1000, 600}},
        {"dark 8x32", DmtxSymbol8x32, 10.0, 28.0, -1, {900, 500}},
        {"bright 8x32", DmtxSymbol8x32, 9.0, 115.0, +1, {1200, 650}},
        {"tilted 8x32", DmtxSymbol8x32, 10.0, 8.0, -1, {800, 400}, 0.04},
        {"tilted bright 16x16", DmtxSymbol16x16, 10.0, 35.0, +1, {1100, 600}, 0.06},
    };
    for (const FrameCase &c : cases) {
        const Rendered r = renderFrame(c);
        const dmx::DecodeOutcome out = decodeDotPeen(toImage(r.image), kGenerousBudgetMs);
        EXPECT_EQ(out.text, kUin) << c.name;
        ASSERT_TRUE(out.grid.has_value()) << c.name;
        QPointF centre;
        for (const QPointF &p : out.grid->corners)
            centre += p / 4.0;
        EXPECT_NEAR(centre.x(), c.centre.x, 15.0) << c.name;
        EXPECT_NEAR(centre.y(), c.centre.y, 15.0) << c.name;
    }
}

TEST(DotPeenFrames, RegionsFindTheSymbolAndItsPolarity)
{
    for (const int polarity : {-1, +1}) {
        const FrameCase c{"", DmtxSymbol14x14, 10.0, 25.0, polarity, {1500, 300}};
        const Rendered r = renderFrame(c);
        const std::vector<DotPeenRegion> regions = findDotPeenRegions(r.image, 4);
        ASSERT_FALSE(regions.empty());
        EXPECT_EQ(regions.front().polarity, polarity);
        EXPECT_TRUE(regions.front().window.contains(cv::Point(1500, 300)));
        EXPECT_EQ(regions.front().window.width, kDotPeenWindowSide);
        for (const DotPeenRegion &region : regions)
            EXPECT_EQ(region.window & cv::Rect(0, 0, kFrame.width, kFrame.height), region.window);
    }
    // Bare metal has no dot-dense region.
    Style metal;
    metal.noise = 2.0;
    metal.texture = 6.0;
    const Rendered bare = renderSymbol(cv::Mat::zeros(14, 14, CV_8U), kFrame, {960, 540}, metal);
    EXPECT_TRUE(findDotPeenRegions(bare.image, 4).empty());
    // A view no larger than a window is one window, tried in both polarities.
    const std::vector<DotPeenRegion> small =
        findDotPeenRegions(bare.image(cv::Rect(0, 0, 400, 300)), 4);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].window, cv::Rect(0, 0, 400, 300));
    EXPECT_EQ(small[1].polarity, +1);
}

TEST(DotPeenFrames, SpentBudgetStopsTheCandidateSearch)
{
    // A window with only dot-lattice candidates: a stop that has already fired skips the
    // lattice search; one that never fires changes nothing.
    const FrameCase c{"", DmtxSymbol14x14, 10.0, 45.0, -1, {240, 240}};
    Style style;
    style.pitch = c.pitch;
    style.angleDeg = c.angle;
    style.noise = 2.0;
    style.texture = 3.0;
    style.seed = 31;
    const Rendered r =
        renderSymbol(encodeModules(kUin.toStdString(), c.size), {480, 480}, c.centre, style);
    const DotPeenLocatorParams params;
    const std::vector<DotPeenCandidate> all = locateDotPeenCandidates(r.image, params);
    int asked = 0;
    const std::vector<DotPeenCandidate> unstopped =
        locateDotPeenCandidates(r.image, params, [&asked] {
            ++asked;
            return false;
        });
    EXPECT_EQ(unstopped.size(), all.size());
    EXPECT_GT(asked, 0);
    const std::vector<DotPeenCandidate> stopped =
        locateDotPeenCandidates(r.image, params, [] { return true; });
    EXPECT_LT(stopped.size(), all.size());

    // The strategy on a whole frame with a budget of 1 ms gives up after the region search
    // (which alone takes longer) instead of searching every window.
    const FrameCase framed{"", DmtxSymbol14x14, 10.0, 45.0, -1, {960, 540}};
    const dmx::DecodeOutcome late = decodeDotPeen(toImage(renderFrame(framed).image), 1);
    EXPECT_TRUE(late.text.isEmpty());
}

TEST(DotPeenFrames, StepsThatCannotFinishInTheRestOfTheBudgetAreNotStarted)
{
    const FrameCase c{"", DmtxSymbol14x14, 10.0, 30.0, -1, {900, 500}};
    const QImage frame = toImage(renderFrame(c).image);
    // A frozen clock: nothing ever runs out, so whatever starts finishes and reads.
    const auto frozenAt = [](double ms) {
        return [started = false, ms]() mutable {
            const double now = started ? ms : 0.0;
            started = true;
            return now;
        };
    };
    EXPECT_EQ(decodeDotPeen(frame, 40, frozenAt(20.0)).text, kUin);
    // With 4 ms of 40 left, neither a region's dots and groups (up to 6 ms) nor a candidate
    // (up to 5 ms) is started.
    EXPECT_TRUE(decodeDotPeen(frame, 40, frozenAt(36.0)).text.isEmpty());
}

TEST(DotPeenFrames, ReadsBrightRingPitsThatMergeIntoRuns)
{
    // Large bright pits seen as rings (a bright rim around a dark middle) that touch their
    // neighbours: the symbol's lattice is found, but the dots found in its patch sit on the rims
    // and runs, and many modules of the grid sampled at them come out wrong.
    for (const DmtxSymbolSize size : {DmtxSymbol14x14, DmtxSymbol16x16}) {
        Style style;
        style.pitch = 10.0;
        style.angleDeg = 24.0;
        style.polarity = +1;
        style.groundLevel = 60.0;
        style.dotRadius = 0.45;
        style.rim = 0.45;
        style.noise = 2.0;
        style.texture = 3.0;
        style.seed = 7;
        const Rendered r =
            renderSymbol(encodeModules(kUin.toStdString(), size), {800, 600}, {400, 300}, style);
        EXPECT_EQ(decodeDotPeen(toImage(r.image), kGenerousBudgetMs).text, kUin) << size;
    }
}

TEST(DotPeenFrames, ReadsFaintTouchingRingPitsWhoseSpotsSkewTheLatticeSteps)
{
    // Faint bright pits with wide dark middles that touch their neighbours: a pit shows as two
    // or three spots, and the spots' neighbour vectors pull one estimated lattice step off the
    // lattice, so handing node indices along it places few dots.
    Style style;
    style.pitch = 9.0;
    style.angleDeg = 20.0;
    style.polarity = +1;
    style.groundLevel = 40.0;
    style.dotRadius = 0.45;
    style.rim = 0.55;
    style.depthMin = 0.12;
    style.depthMax = 0.2;
    style.noise = 2.0;
    style.texture = 2.0;
    style.seed = 11;
    const Rendered r =
        renderSymbol(encodeModules(kUin.toStdString(), DmtxSymbol14x14), kFrame, {900, 500}, style);
    EXPECT_EQ(decodeDotPeen(toImage(r.image), kGenerousBudgetMs).text, kUin);
}

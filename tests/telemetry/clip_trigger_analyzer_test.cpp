/*
 * Tests the analyser that decides, one camera frame at a time, whether something lies or moves
 * under the lens and whether a clip should start. Synthetic pictures, a smooth ramp with an
 * optional checkered item, are fed in steps of 140 ms. The analyser keeps the previous frame, a
 * learned background and a count of active frames, so results depend on the order of calls, and
 * several tests warm it up on the empty ramp first.
 */
#include "telemetry/ClipTriggerAnalyzer.h"

#include <QPainter>

#include <gtest/gtest.h>

using telemetry::ClipTriggerAnalyzer;
using Result = ClipTriggerAnalyzer::Result;

namespace {

// 640x480 frames; the eyepiece region covers the frame, so the analysis region is the middle
// 360x270 at (140, 105), reduced 2.25 times.
const QRect eyepiece(0, 0, 640, 480);
const QRect analysisArea(140, 105, 360, 270);

// A smooth left-to-right ramp (contrast without strong edges) with an optional checkered item
// of the given contrast around the ramp's level.
QImage scene(QRect item = QRect(), int contrast = 0, int cell = 12)
{
    QImage image(640, 480, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uchar(20 + 200 * x / 640);
    }
    if (item.isValid()) {
        QPainter painter(&image);
        for (int y = item.top(); y <= item.bottom(); y += cell) {
            for (int x = item.left(); x <= item.right(); x += cell) {
                const bool dark = ((x - item.left()) / cell + (y - item.top()) / cell) % 2 != 0;
                // 120 is the ramp's own value at x = 320, so the item differs from its
                // surroundings by texture more than by mean brightness.
                const int level = 120 + (dark ? -contrast : contrast);
                painter.fillRect(QRect(x, y, cell, cell).intersected(item),
                                 QColor(level, level, level));
            }
        }
    }
    return image;
}

// An item that covers a quarter of the analysis region, shifted by `offset` pixels.
QRect bigItem(int offset = 0)
{
    return QRect(250 + offset, 170, 140, 140);
}

class AnalyzerTest : public ::testing::Test
{
protected:
    // Advances the clock before the frame is analysed, so afterwards the fixture's time is that of
    // this frame, and 140 more is that of the next.
    Result feed(const QImage &frame, bool clipOpen = false)
    {
        now += 140;
        return analyzer.analyze(frame, eyepiece, now, clipOpen);
    }
    // Warm-up on the empty scene: past the warm-up, with a learned background.
    void warmUpEmpty()
    {
        for (int i = 0; i < 10; ++i) {
            const Result r = feed(scene());
            // A failed ASSERT leaves only this helper; the calling test goes on.
            ASSERT_FALSE(r.active || r.triggered || r.startClip) << i;
        }
        ASSERT_TRUE(feed(scene()).backgroundReady);
    }

    ClipTriggerAnalyzer analyzer{ClipTriggerAnalyzer::Config{}};
    qint64 now = 100000;
};

} // namespace

TEST(ClipTriggerRegions, AnalysisRegionTable)
{
    // With a usable region, the analysed part is 0.5625 of each side around the same centre: 100
    // gives 56, starting at 122. A region with a side of 63, or only 40x40 once clipped, is
    // ignored in favour of a centred square, 144 for a height of 480 and 16 for 20. The frame 15
    // pixels wide is taken whole.
    const struct
    {
        QSize frame;
        std::optional<QRect> eyepiece;
        QRect expected;
        bool fromEyepiece;
    } cases[] = {
        {{640, 480}, std::nullopt, QRect(248, 168, 144, 144), false},
        {{640, 480}, QRect(100, 100, 100, 100), QRect(122, 122, 56, 56), true},
        {{640, 480}, QRect(100, 100, 63, 200), QRect(248, 168, 144, 144), false},
        {{640, 480},
         QRect(600, 440, 100, 100),
         QRect(248, 168, 144, 144),
         false}, // clipped to 40x40
        {{40, 20}, std::nullopt, QRect(12, 2, 16, 16), false},
        {{15, 300}, std::nullopt, QRect(0, 0, 15, 300), false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves it unset fails.
        bool fromEyepiece = !c.fromEyepiece;
        EXPECT_EQ(ClipTriggerAnalyzer::analysisRoi(c.frame, c.eyepiece, &fromEyepiece), c.expected)
            << c.frame.width() << "x" << c.frame.height();
        EXPECT_EQ(fromEyepiece, c.fromEyepiece);
    }
}

TEST_F(AnalyzerTest, TinyFrameGivesAnEmptyResult)
{
    QImage tiny(15, 15, QImage::Format_RGB888);
    tiny.fill(Qt::white);
    const Result r = analyzer.analyze(tiny, std::nullopt, 0, false);
    EXPECT_TRUE(r.roi.isNull());
    EXPECT_FALSE(r.presence || r.active || r.triggered || r.startClip);
    EXPECT_EQ(r.mean, 0.0);
    EXPECT_TRUE(analyzer.analyze(QImage(), std::nullopt, 0, false).roi.isNull());
}

TEST_F(AnalyzerTest, MeasuresInTheEyepieceRegionOnly)
{
    // Texture outside the analysis region is not seen.
    const Result r = feed(scene(QRect(0, 0, 120, 480), 80));
    EXPECT_EQ(r.roi, analysisArea);
    EXPECT_TRUE(r.roiFromEyepiece);
    EXPECT_NEAR(r.mean, 20 + 200 * 320 / 640, 1.0);
    EXPECT_GT(r.stddev, 25.0);
    EXPECT_EQ(r.edgeDensity, 0.0);
}

TEST_F(AnalyzerTest, WarmUpBlocksActivityUnlessTheExposureJustChanged)
{
    // A moving item during the first 8 frames after a reset is neither active nor triggering.
    for (int i = 0; i < 8; ++i) {
        // A shift of 12 is one checker cell, which swaps dark and light wherever the two positions
        // overlap. The edge density shows that the item is seen, so it is the warm-up that holds
        // the flags back.
        const Result r = feed(scene(bigItem((i % 2) * 12), 60));
        EXPECT_FALSE(r.active || r.triggered || r.startClip) << i;
        EXPECT_GT(r.edgeDensity, 0.045) << i;
    }
    const Result ninth = feed(scene(bigItem(0), 60));
    EXPECT_TRUE(ninth.triggered);

    analyzer.reset();
    analyzer.noteExposureChange(now + 140);
    const Result first = feed(scene(bigItem(), 60));
    EXPECT_TRUE(first.recentExposure);
    EXPECT_TRUE(first.active) << "an exposure change arms the analyser at once";
    EXPECT_FALSE(first.triggered) << "the first frame has no predecessor";
    EXPECT_EQ(first.motion, 0.0);
    const Result second = feed(scene(bigItem(12), 60));
    EXPECT_TRUE(second.triggered);
    EXPECT_TRUE(second.startClip) << "an active frame then a triggering one: two suffice";
}

TEST_F(AnalyzerTest, ThreeActiveFramesOrTwoEndingInATriggerStartAClip)
{
    warmUpEmpty();
    // The item fades in too slowly to trigger, but stands out of the learned background.
    const QImage faint = scene(bigItem(), 24);
    // Contrast 24 stands out as foreground while its motion stays under 4.5. The same picture is
    // then repeated, so the later frames do not move and count only as active.
    Result r = feed(faint);
    ASSERT_LT(r.motion, 4.5);
    ASSERT_TRUE(r.foregroundActive) << r.foreground << " " << r.stddev;
    EXPECT_FALSE(r.startClip);
    EXPECT_FALSE(feed(faint).startClip);
    r = feed(faint);
    EXPECT_TRUE(r.active && !r.triggered);
    EXPECT_TRUE(r.startClip) << "third active frame";

    // Active, then triggering: two.
    EXPECT_FALSE(feed(faint).startClip);
    // The start above began the count anew, so the faint frame before this one was the first of a
    // new pair.
    r = feed(scene(bigItem(16), 60));
    EXPECT_TRUE(r.triggered);
    EXPECT_TRUE(r.startClip);
}

TEST_F(AnalyzerTest, OneForegroundFrameSufficesRightAfterAnExposureChange)
{
    warmUpEmpty();
    // With the exposure change 140 ms old, the faint item that needed three frames in the test
    // above starts a clip on its first.
    analyzer.noteExposureChange(now);
    const Result r = feed(scene(bigItem(), 24));
    EXPECT_TRUE(r.foregroundActive);
    EXPECT_TRUE(r.startClip);
}

TEST_F(AnalyzerTest, RegionShiftOf17PixelsResetsTheModel)
{
    warmUpEmpty();
    // Cut to the frame, the region covers rows 34 to 479, so its centre drops by 17 pixels.
    const Result moved = analyzer.analyze(scene(), QRect(0, 34, 640, 480), now += 140, false);
    EXPECT_EQ(moved.motion, 0.0) << "no predecessor after the reset";
    EXPECT_FALSE(moved.backgroundReady);
    const Result next = analyzer.analyze(scene(), QRect(0, 34, 640, 480), now += 140, false);
    EXPECT_TRUE(next.backgroundReady) << "a still frame learns the model again";

    const Result small = analyzer.analyze(scene(), QRect(0, 50, 640, 480), now += 140, false);
    EXPECT_TRUE(small.backgroundReady) << "a 16-pixel centre shift keeps it";
}

TEST_F(AnalyzerTest, FreshTriggerRequiredIgnoresMereActivity)
{
    warmUpEmpty();
    analyzer.requireFreshTrigger();
    const QImage faint = scene(bigItem(), 24);
    // Three active frames would otherwise start a clip. Here they are held back until geometry is
    // noted, and three more are needed after that.
    for (int i = 0; i < 3; ++i) {
        const Result r = feed(faint);
        EXPECT_TRUE(r.active) << i;
        EXPECT_FALSE(r.startClip) << i;
    }
    analyzer.noteGeometry(now);
    EXPECT_FALSE(feed(faint).startClip);
    EXPECT_FALSE(feed(faint).startClip);
    const Result third = feed(faint);
    EXPECT_TRUE(third.recentGeometry && third.presence);
    EXPECT_TRUE(third.startClip);
}

TEST_F(AnalyzerTest, OpenClipFreezesTheModelAndNeverStarts)
{
    warmUpEmpty();
    const QImage item = scene(bigItem(), 60);
    // An open clip keeps the item out of the background model while it lies there, and blocks a
    // second start.
    for (int i = 0; i < 20; ++i) {
        const Result r = feed(item, true);
        EXPECT_FALSE(r.startClip);
        EXPECT_TRUE(r.presence);
    }
    // The item was never learned: it is still foreground once the clip is closed.
    const Result r = feed(item);
    EXPECT_TRUE(r.foregroundActive);
    EXPECT_GT(r.foreground, 0.05);
    EXPECT_TRUE(analyzer.activeState());
    EXPECT_EQ(analyzer.staleActivityMs(), 12000);
}

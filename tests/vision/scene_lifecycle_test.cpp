/*
 * Feeds drawn frames to SceneLifecycle and checks the phases it signals, the metrics it computes
 * and the baselines it learns and stores. Motion is measured against the frame before, so a fresh
 * or reset object only remembers its first frame. Phases advance on runs of quiet or busy frames,
 * which is why the tests depend on exact frame counts. Baselines persist in QSettings across
 * objects, so the fixture clears them before each test.
 */
#include "vision/SceneLifecycle.h"

#include <QMetaEnum>
#include <QSettings>
#include <QSignalSpy>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Phase = SceneLifecycle::Phase;

// Two flat frames differ by the same amount at every pixel, so the motion between them equals the
// difference of their levels and a test can predict the baseline.
QImage flat(int level)
{
    QImage image(640, 360, QImage::Format_Grayscale8);
    image.fill(level);
    return image;
}

// An item under the lens: strong edges, high focus, no glare.
QImage item(int offset = 0)
{
    QImage image(640, 360, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x)
            row[x] = ((x + offset) / 16 + y / 16) % 2 ? 200 : 60;
    }
    return image;
}

// The signal carries the new phase first and the old one second, so each pair reads {to, from}.
std::vector<std::pair<Phase, Phase>> transitions(const QSignalSpy &spy)
{
    std::vector<std::pair<Phase, Phase>> out;
    for (const QList<QVariant> &args : spy)
        out.emplace_back(args.at(0).value<Phase>(), args.at(1).value<Phase>());
    return out;
}

class SceneLifecycleTest : public ::testing::Test
{
protected:
    void SetUp() override { QSettings().remove(QStringLiteral("scene_baseline")); }

    // Frames that reach Stable from a fresh reset: one to start, one to arrive, three quiet,
    // two focus-stable.
    static void bringToStable(SceneLifecycle &scene)
    {
        for (int i = 0; i < 7; ++i)
            scene.onFrame(item());
    }
};

} // namespace

TEST_F(SceneLifecycleTest, MetaObjectKnowsTheSignalSlotAndPhases)
{
    const QMetaObject &meta = SceneLifecycle::staticMetaObject;
    // moc numbers signals before slots, so the signal has index 0 and the slot index 1, counted
    // from the class's own offset.
    EXPECT_EQ(meta.method(meta.methodOffset() + 0).name(), "phaseChanged");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).name(), "onFrame");
    const QMetaEnum phases = QMetaEnum::fromType<SceneLifecycle::Phase>();
    EXPECT_EQ(phases.keyCount(), 6);
    EXPECT_STREQ(phases.valueToKey(int(Phase::Departing)), "Departing");
}

TEST_F(SceneLifecycleTest, FirstFrameOnlyBecomesThePreviousFrame)
{
    SceneLifecycle scene;
    QSignalSpy spy(&scene, &SceneLifecycle::phaseChanged);
    scene.onFrame(QImage());
    // The null image before did not count as the first frame, otherwise this one would be
    // measured. The greyscale copy that follows gives a motion of exactly 0, so colour frames are
    // compared by their grey levels.
    scene.onFrame(item().convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(scene.metrics().edge, 0.0);
    EXPECT_EQ(scene.metrics().motionLow, 0.0);
    EXPECT_EQ(spy.count(), 0);

    scene.onFrame(item());
    EXPECT_GT(scene.metrics().edge, 0.01);
    EXPECT_TRUE(scene.metrics().present);
    EXPECT_EQ(scene.metrics().motion, 0.0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(transitions(spy).front(), std::make_pair(Phase::Arriving, Phase::Empty));
}

TEST_F(SceneLifecycleTest, PhasesFollowMotionEdgesAndFocus)
{
    SceneLifecycle scene;
    QSignalSpy spy(&scene, &SceneLifecycle::phaseChanged);

    scene.onFrame(item());
    scene.onFrame(item()); // Arriving
    scene.markDecoded();   // no effect outside Stable
    scene.onFrame(item());
    scene.onFrame(item());
    scene.onFrame(item()); // third quiet frame: Stabilizing
    scene.onFrame(item()); // first focus-stable frame is not enough
    EXPECT_EQ(spy.count(), 2);
    scene.onFrame(item()); // Stable
    EXPECT_EQ(scene.metrics().focusThreshold, 50.0);

    // The item removed without much motion: Stable keeps its phase.
    scene.onFrame(flat(130));
    // Going from the item to level 130 changes each pixel by 70 (from 200 or from 60), but the
    // next two frames are identical. That makes one busy frame in a row, and leaving takes two.
    scene.onFrame(flat(130));
    scene.onFrame(flat(130));
    EXPECT_EQ(spy.count(), 3);

    scene.onFrame(item());
    scene.onFrame(item());
    scene.onFrame(item());
    scene.markDecoded(); // Decoded
    // Shifting by 8 moves the 16-pixel squares by half their width, so half of the pixels flip
    // between 60 and 200. The unshifted frame after it flips them back, which gives the second
    // busy frame in a row.
    scene.onFrame(item(8));
    scene.onFrame(item()); // two busy frames: Departing
    scene.onFrame(flat(130));
    scene.onFrame(flat(130)); // no edges: Empty

    const std::vector<std::pair<Phase, Phase>> expected = {
        {Phase::Arriving, Phase::Empty},     {Phase::Stabilizing, Phase::Arriving},
        {Phase::Stable, Phase::Stabilizing}, {Phase::Decoded, Phase::Stable},
        {Phase::Departing, Phase::Decoded},  {Phase::Empty, Phase::Departing},
    };
    EXPECT_EQ(transitions(spy), expected);
}

TEST_F(SceneLifecycleTest, ResetEmitsOnlyWhenLeavingAPhase)
{
    SceneLifecycle scene;
    QSignalSpy spy(&scene, &SceneLifecycle::phaseChanged);
    scene.reset();
    EXPECT_EQ(spy.count(), 0);

    bringToStable(scene);
    // Drops the transitions on the way to Stable, so that the count below covers the reset alone.
    spy.clear();
    scene.reset();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(transitions(spy).front(), std::make_pair(Phase::Empty, Phase::Stable));
    EXPECT_EQ(scene.metrics().edge, 0.0);
    // After a reset the first frame is only remembered again.
    scene.onFrame(item());
    EXPECT_EQ(scene.metrics().edge, 0.0);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(SceneLifecycleTest, BaselinesLearnFromEmptyScenesAtTwoRates)
{
    SceneLifecycle scene;
    // Flat frames: no edges, no contrast, no glare; the motion is the level step.
    const int levels[] = {100, 110, 112, 110, 112, 110, 112, 110, 112, 110, 112, 110,
                          112, 110, 112, 110, 112, 110, 112, 110, 112, 110, 112, 110,
                          112, 110, 112, 110, 112, 110, 112, 110, 112, 110, 112};
    // Recomputes the running mean beside the class. The first sample is taken whole (10), the
    // second gives 10 * 0.9 + 0.1 * 2 = 9.2, and the value sinks towards 2. From the 31st sample
    // on the rate is 0.02; the 35 levels give 34 samples, so the last four use it, and the mean
    // ends near 2.35.
    double expected = 0.0;
    int samples = 0;
    int previous = -1;
    for (const int level : levels) {
        scene.onFrame(flat(level));
        if (previous >= 0) {
            const double motion = std::abs(level - previous);
            const double rate = samples >= 30 ? 0.02 : 0.1;
            expected = samples == 0 ? motion : expected * (1 - rate) + rate * motion;
            ++samples;
            const SceneMetrics &m = scene.metrics();
            ASSERT_FALSE(m.present);
            EXPECT_NEAR(m.noise, expected, 1e-9) << "sample " << samples;
            EXPECT_EQ(m.baselineN, samples);
            // The limits are compared exactly, so the mean above must be computed with the same
            // rounding as in the class. It stays above 2, so 2 and 5 times the mean exceed the
            // floors 1 and 4 here.
            EXPECT_EQ(m.motionLow, std::max(2 * expected, 1.0));
            EXPECT_EQ(m.motionHigh, std::max(5 * expected, 4.0));
            EXPECT_EQ(m.focusThreshold, 50.0);
        }
        previous = level;
    }
    EXPECT_EQ(samples, 34);
    EXPECT_NEAR(scene.metrics().noise, expected, 1e-9);
    EXPECT_LT(expected, 3.0);
}

TEST_F(SceneLifecycleTest, ItemsInViewDoNotMoveTheBaselines)
{
    SceneLifecycle scene;
    scene.onFrame(flat(100));
    scene.onFrame(flat(103));
    scene.onFrame(item());
    scene.onFrame(item(4));
    EXPECT_EQ(scene.metrics().baselineN, 1);
    EXPECT_EQ(scene.metrics().noise, 3.0);
    // Glare alone counts as something in view.
    QImage glint = flat(100);
    // The bright patch covers 40 x 40 of 640 x 360 pixels, about 0.7 % of the frame.
    for (int y = 0; y < 40; ++y)
        std::fill_n(glint.scanLine(y), 40, uchar(250));
    scene.onFrame(glint);
    EXPECT_TRUE(scene.metrics().present);
    EXPECT_EQ(scene.metrics().baselineN, 1);
}

TEST_F(SceneLifecycleTest, BaselinesAreSavedAfterThirtySamplesPerCamera)
{
    const QString camera = QStringLiteral("usb\\vid_1234/cam 1");
    const QString prefix = QStringLiteral("scene_baseline/v1/") + camera + QStringLiteral("/");
    // The first frame after a reset is only remembered, then each frame steps by 2 levels. So the
    // call gives exactly that many samples with a motion of 2, and the mean stays at 2.
    const auto learn = [](SceneLifecycle &scene, int samples) {
        scene.onFrame(flat(100));
        for (int i = 0; i < samples; ++i)
            scene.onFrame(flat(i % 2 ? 100 : 102));
    };

    {
        // This object is gone before the next one is made, so what the second one knows about the
        // camera can only come from QSettings.
        SceneLifecycle scene;
        scene.setSceneKey(camera);
        learn(scene, 29);
        scene.reset();
        EXPECT_FALSE(QSettings().contains(prefix + "motion"));
        // The reset has dropped the 29 unsaved samples: the stored count below is 30, not 59.
        learn(scene, 30);
        scene.reset();
        const QSettings settings;
        EXPECT_DOUBLE_EQ(settings.value(prefix + "motion").toDouble(), 2.0);
        EXPECT_DOUBLE_EQ(settings.value(prefix + "focus").toDouble(), 0.0);
        EXPECT_EQ(settings.value(prefix + "samples").toInt(), 30);
    }

    // Another camera starts from zero; the first one starts calibrated.
    SceneLifecycle scene;
    scene.setSceneKey(QStringLiteral("other"));
    learn(scene, 1);
    EXPECT_EQ(scene.metrics().baselineN, 1);
    scene.setSceneKey(camera);
    learn(scene, 1);
    // 32 is the stored 30 plus two samples. Changing the key does not forget the previous frame,
    // which still has level 102, so the frames at 100 and 102 both count with a motion of 2.
    EXPECT_EQ(scene.metrics().baselineN, 32);
    EXPECT_NEAR(scene.metrics().noise, 2.0, 1e-9);
    scene.onFrame(item());
    EXPECT_EQ(scene.metrics().baselineN, 32);
    EXPECT_EQ(scene.metrics().motionLow, 4.0);
}

TEST_F(SceneLifecycleTest, UnusableStoredBaselinesAreIgnored)
{
    struct Case
    {
        const char *name;
        QVariant motion;
        QVariant focus;
    };
    const Case cases[] = {
        {"both zero", 0.0, 0.0},
        {"negative", -1.0, 80.0},
        {"not a number", QStringLiteral("fast"), 80.0},
        {"infinite", std::numeric_limits<double>::infinity(), 80.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings settings;
            settings.setValue("scene_baseline/v1/cam/motion", c.motion);
            settings.setValue("scene_baseline/v1/cam/focus", c.focus);
        }
        SceneLifecycle scene;
        scene.setSceneKey(QStringLiteral("cam"));
        scene.onFrame(flat(100));
        scene.onFrame(flat(101));
        EXPECT_EQ(scene.metrics().baselineN, 1);
        // The step from 100 to 101 must be taken whole, as a first sample. Had the stored zero
        // been accepted, blending at a rate of 0.1 would leave 0.1 instead.
        EXPECT_EQ(scene.metrics().noise, 1.0);
    }
}

/*
 * Checks the controller that steps a camera's exposure through fixed presets, using a fake UVC
 * device behind a real UvcCameraControl. The tests call stepCycle in place of timer ticks and read
 * timerIntervalMs to learn how long the applied preset would be held. With a cycle length of 1 the
 * base preset at index 0 is held, and bursts or single strobes visit a darker one for one step.
 * The fixture records each exposureChanged, and startCycling wipes the traces of the start so that
 * later counts cover just the action under test.
 */
#include "CameraControlTestSupport.h"

#include "camera/ExposureBracketController.h"
#include "camera/UvcCameraControl.h"
#include "camera/testing/FakePropertyBackend.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Uvc = UvcCameraControl;
using Kind = FakeUvcDevice::CallKind;

// The main window's configuration: hold the first preset, 1700 ms ticks.
class BracketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The backend must be in place before the open call, which then reaches the fake device.
        uvc.setBackendFactory(fakeBackendFactory(device));
        ASSERT_TRUE(uvc.openByName(QString()));
        bracket.setCycleLength(1);
        bracket.setIntervalMs(1700);
        // Connected before a test adds its own receivers. Direct connections run in the order they
        // were made, so an exposure is recorded here before another receiver can react to it.
        QObject::connect(&bracket, &ExposureBracketController::exposureChanged, &bracket,
                         [this](int exposure, int, const QString &) { exposures << exposure; });
    }

    // Starts cycling and forgets what that start did.
    void startCycling()
    {
        // Switching on applies the base preset, which sends -3 to the camera and to the list. Both
        // are cleared below, along with the log.
        bracket.setCycling(true);
        exposures.clear();
        device->forget();
        log.clear();
    }

    // Reads what the fake device holds, so a test can compare it with what the controller believes
    // it has applied.
    int cameraExposure() const { return int(device->cameraControls[Uvc::Exposure].value); }

    std::shared_ptr<FakeUvcDevice> device = FakeUvcDevice::typicalMicroscope();
    camtest::MessageLog log;
    // Declared before the controller that takes its address. Members are destroyed in reverse
    // order, so the controller goes first.
    UvcCameraControl uvc;
    ExposureBracketController bracket{&uvc};
    QList<int> exposures;
};

TEST(BracketPresets, AreTheFourFixedOnes)
{
    const QList<ExposurePreset> &presets = ExposureBracketController::presets();
    ASSERT_EQ(presets.size(), 4);
    EXPECT_EQ(presets[0].name, QStringLiteral("Светлее"));
    EXPECT_EQ(presets[3].name, QStringLiteral("Тёмный"));
    EXPECT_EQ(presets[3].description,
              QStringLiteral("Зеркальная платина, сильные блики, рельефный керн"));
    // Ids count from 1 and indexes from 0, while the exposure falls by one per step: index 3 has
    // id 4 and exposure -6.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(presets[i].id, i + 1);
        EXPECT_EQ(presets[i].exposure, -3 - i);
        EXPECT_EQ(presets[i].gain, 1);
    }
}

TEST(BracketSettings, AreClamped)
{
    ExposureBracketController bracket(nullptr);
    // Pairs of requested and kept values. The interval is held within 50 to 3000 ms, so 10 becomes
    // 50 and 5000 becomes 3000.
    const std::pair<int, int> intervals[] = {{10, 50}, {5000, 3000}, {220, 220}};
    for (auto [asked, kept] : intervals) {
        bracket.setIntervalMs(asked);
        EXPECT_EQ(bracket.intervalMs(), kept);
    }
    // The length stays within 1 to 4, the upper end being the number of presets.
    const std::pair<int, int> lengths[] = {{0, 1}, {9, 4}, {-3, 1}, {2, 2}};
    for (auto [asked, kept] : lengths) {
        bracket.setCycleLength(asked);
        EXPECT_EQ(bracket.cycleLength(), kept);
    }
    bracket.setBurstLevel(7);
    EXPECT_EQ(bracket.burstLevel(), 2);
    bracket.setBurstLevel(-1);
    EXPECT_EQ(bracket.burstLevel(), 0);
}

TEST_F(BracketTest, CyclingTogglesOnceAndResumesWhenSwitchedOnWhilePaused)
{
    QSignalSpy toggled(&bracket, &ExposureBracketController::cyclingToggled);
    bracket.setCycling(true);
    bracket.setCycling(true);
    EXPECT_EQ(toggled.size(), 1);
    EXPECT_EQ(log.matching("[exposure] cycling=ON intervalMs=1700").size(), 1);
    EXPECT_TRUE(bracket.isTimerActive());
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);

    // Pausing stops the timer but leaves cycling switched on, so cyclingToggled is not emitted.
    // Calling setCycling(true) on a paused controller therefore works as a resume, and the toggle
    // count stays at 1.
    bracket.pause();
    EXPECT_FALSE(bracket.isTimerActive());
    EXPECT_EQ(log.matching("[exposure] paused at exp=-3").size(), 1);
    bracket.setCycling(true);
    EXPECT_FALSE(bracket.isPaused());
    EXPECT_TRUE(bracket.isTimerActive());
    EXPECT_EQ(toggled.size(), 1);
    EXPECT_EQ(log.matching("[exposure] resumed cycling=ON").size(), 1);

    bracket.setCycling(false);
    ASSERT_EQ(toggled.size(), 2);
    EXPECT_FALSE(toggled.last().first().toBool());
    EXPECT_FALSE(bracket.isTimerActive());
}

TEST_F(BracketTest, HoldingTheBasePresetIsSilentAndCostsNoDeviceCalls)
{
    bracket.setCycling(true);
    EXPECT_EQ(exposures, QList<int>{-3});
    EXPECT_EQ(cameraExposure(), -3);
    device->forget();
    log.clear();
    // Each tick finds the base preset already applied, so it causes no write, no signal and no log
    // line.
    for (int tick = 0; tick < 5; ++tick)
        bracket.stepCycle();
    EXPECT_EQ(exposures, QList<int>{-3});
    EXPECT_TRUE(log.matching("cycle_step").isEmpty());
    EXPECT_EQ(device->count(Kind::Set), 0);
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);
}

TEST_F(BracketTest, BurstLevelOneFlashesTheStandardPresetFor125Ms)
{
    startCycling();
    // The first burst is applied by this call itself, without waiting for the next tick. After
    // that, ticks alternate between base and burst.
    bracket.setBurstLevel(1);
    EXPECT_EQ(bracket.currentIndex(), 1);
    EXPECT_EQ(cameraExposure(), -4);
    EXPECT_EQ(bracket.timerIntervalMs(), 125);
    bracket.stepCycle();
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);
    bracket.stepCycle();
    EXPECT_EQ(bracket.currentIndex(), 1);
    EXPECT_EQ(exposures, (QList<int>{-4, -3, -4}));
    EXPECT_EQ(
        log.matching("[exposure] cycle_step idx=1 preset=\"Стандартный\" exp=-4 gain=1").size(), 2);

    bracket.setBurstLevel(0); // ends the burst step at once
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(cameraExposure(), -3);
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);
}

TEST_F(BracketTest, BurstLevelTwoMakesEveryThirdBurstDarker)
{
    startCycling();
    bracket.setBurstLevel(2);
    QList<int> bursts;
    QList<int> intervals;
    // The sample is taken before stepping, because setBurstLevel has already applied the first
    // burst. Two steps lead to the next one, so six rounds see bursts 1 to 6. The third and sixth
    // use index 2 and are held for 115 ms instead of 125.
    for (int i = 0; i < 6; ++i) {
        bursts << bracket.currentIndex();
        intervals << bracket.timerIntervalMs();
        bracket.stepCycle(); // back to the base preset
        EXPECT_EQ(bracket.currentIndex(), 0);
        bracket.stepCycle(); // next burst
    }
    EXPECT_EQ(bursts, (QList<int>{1, 1, 2, 1, 1, 2}));
    EXPECT_EQ(intervals, (QList<int>{125, 125, 115, 125, 125, 115}));
}

TEST_F(BracketTest, ShortIntervalsWinOverTheBurstInterval)
{
    bracket.setIntervalMs(100);
    startCycling();
    bracket.setBurstLevel(1);
    // The shorter of the two intervals is used: 100 against 125 gives 100, and after the change
    // below 200 against 125 gives 125.
    EXPECT_EQ(bracket.timerIntervalMs(), 100);
    bracket.setIntervalMs(200); // a running timer takes the new value at once
    EXPECT_EQ(bracket.timerIntervalMs(), 125);
}

TEST_F(BracketTest, ResumeWhileABurstPresetIsAppliedReturnsToTheBase)
{
    startCycling();
    bracket.setBurstLevel(1);
    // Pausing freezes whatever is applied, here the burst preset at -4. Resuming goes back to the
    // base at once, so the camera returns to -3 before the timer runs on.
    bracket.pause();
    EXPECT_EQ(bracket.currentIndex(), 1);
    bracket.resume();
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(cameraExposure(), -3);
    EXPECT_TRUE(bracket.isTimerActive());
}

TEST_F(BracketTest, SingleStrobeNeedsAClearBurstState)
{
    EXPECT_FALSE(bracket.singleStrobe(false)); // not cycling
    startCycling();
    bracket.setBurstLevel(1);
    EXPECT_FALSE(bracket.singleStrobe(false)); // a burst step is applied
    bracket.stepCycle();
    // With true the darker preset at index 2 is chosen, along with its 115 ms hold. The next tick
    // brings the base back, as after a burst.
    EXPECT_TRUE(bracket.singleStrobe(true)); // level set but no step applied: allowed
    EXPECT_EQ(bracket.currentIndex(), 2);
    EXPECT_EQ(bracket.timerIntervalMs(), 115);
    EXPECT_EQ(log.matching("[exposure] single_strobe idx=2 preset=\"Темнее\" exp=-5 gain=1").size(),
              1);
    bracket.stepCycle();
    EXPECT_EQ(bracket.currentIndex(), 0);

    // Cycling is on and no burst step is applied, so the longer cycle is what makes this strobe
    // fail: it needs the mode that holds the base preset.
    bracket.setCycleLength(2);
    EXPECT_FALSE(bracket.singleStrobe(false));
}

TEST_F(BracketTest, ApplyPresetStopsCyclingFirst)
{
    bracket.setCycling(true);
    QStringList order;
    QObject::connect(&bracket, &ExposureBracketController::cyclingToggled, &bracket,
                     [&](bool on) { order << QStringLiteral("toggled %1").arg(on); });
    QObject::connect(&bracket, &ExposureBracketController::exposureChanged, &bracket,
                     [&](int exposure, int gain, const QString &name) {
                         order << QStringLiteral("%1 %2 %3").arg(exposure).arg(gain).arg(name);
                     });
    // Valid indexes are 0 to 3. A refused index changes nothing, so cycling goes on and no signal
    // is emitted.
    EXPECT_FALSE(bracket.applyPreset(-1));
    EXPECT_FALSE(bracket.applyPreset(4));
    EXPECT_TRUE(order.isEmpty());
    EXPECT_TRUE(bracket.applyPreset(2));
    // The toggle must come first, so receivers already know that cycling has ended when the chosen
    // exposure arrives. The 0 is the false flag as formatted by arg.
    EXPECT_EQ(order, (QStringList{"toggled 0", "-5 1 Темнее"}));
    EXPECT_FALSE(bracket.isCycling());
    EXPECT_FALSE(bracket.isTimerActive());
    EXPECT_EQ(cameraExposure(), -5);
    EXPECT_EQ(log.matching("[exposure] preset=\"Темнее\" exp=-5 gain=1").size(), 1);
}

TEST_F(BracketTest, ARefusedExposureResynchronisesSilently)
{
    startCycling();
    device->cameraControls[Uvc::Exposure].refuse = [](long value, bool) {
        return value == -4 ? Uvc::ResultInvalidArgument : Uvc::ResultOk;
    };
    bracket.setBurstLevel(1);
    // The index follows what the camera accepted. With -4 refused it stays at 0, nothing is
    // announced, and the base interval of 1700 ms remains.
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(bracket.currentExposure(), -3);
    EXPECT_TRUE(exposures.isEmpty());
    EXPECT_TRUE(log.matching("cycle_step").isEmpty());
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);
    // It keeps trying at every tick, and a tick back on the base preset stays silent.
    bracket.stepCycle();
    // Two attempts to set the exposure: one from setBurstLevel and one from the tick.
    EXPECT_EQ(device->count(Kind::Set, true, Uvc::Exposure), 2);
    EXPECT_TRUE(exposures.isEmpty());
}

TEST_F(BracketTest, ARefusalWhileABurstPresetIsHeldKeepsTheBurstPace)
{
    startCycling();
    bracket.setBurstLevel(2);
    bracket.stepCycle(); // base
    device->cameraControls[Uvc::Exposure].refuse = [](long value, bool) {
        return value == -3 ? Uvc::ResultInvalidArgument : Uvc::ResultOk;
    };
    bracket.stepCycle(); // burst to -4 accepted
    exposures.clear();
    bracket.stepCycle(); // back to -3 refused: -4 still held
    EXPECT_EQ(bracket.currentIndex(), 1);
    // The pace follows the preset still held, not the one that was asked for. The next try to
    // return to the base comes after 125 ms, so the dark step is not stretched to 1700 ms.
    EXPECT_EQ(bracket.timerIntervalMs(), 125);
    EXPECT_TRUE(exposures.isEmpty());
}

TEST_F(BracketTest, LongerCyclesWalkThePresetsAndSignalEveryStep)
{
    bracket.setCycleLength(3);
    bracket.setIntervalMs(220);
    bracket.setCycling(true);
    for (int tick = 0; tick < 4; ++tick)
        bracket.stepCycle();
    // Switching on applies index 0, and the four ticks give 1, 2, 0 and 1. With length 3 the
    // preset at -6 is not reached.
    EXPECT_EQ(exposures, (QList<int>{-3, -4, -5, -3, -4}));
    EXPECT_EQ(bracket.timerIntervalMs(), 220);
}

TEST(BracketWithoutCamera, FollowsTheCycleAsIfEveryWriteWasTaken)
{
    // Without a control there is nothing to refuse a write, so each step counts as applied. The
    // three signals are the start at -3, the burst at -4 and the return to -3.
    ExposureBracketController bracket(nullptr);
    QSignalSpy changed(&bracket, &ExposureBracketController::exposureChanged);
    bracket.setCycleLength(1);
    bracket.setCycling(true);
    bracket.setBurstLevel(1);
    bracket.stepCycle();
    ASSERT_EQ(changed.size(), 3);
    EXPECT_EQ(changed[1].at(0).toInt(), -4);
    EXPECT_EQ(changed[2].at(0).toInt(), -3);
}

TEST_F(BracketTest, AReceiverThatEndsTheBurstLeavesTheBaseTimerRunning)
{
    startCycling();
    // The window's monitor reacts to the burst exposure by ending the burst.
    QObject::connect(&bracket, &ExposureBracketController::exposureChanged, &bracket,
                     [this](int exposure) {
                         // Ending the burst emits -3 from inside this handler. The test for the
                         // base exposure keeps that nested signal from calling setBurstLevel
                         // again.
                         if (exposure != -3)
                             bracket.setBurstLevel(0);
                     });
    bracket.setBurstLevel(1);
    EXPECT_EQ(bracket.currentIndex(), 0);
    EXPECT_EQ(cameraExposure(), -3);
    // The nested call has already set the base interval. When the outer setBurstLevel(1) goes on
    // after its signal, it must not put the 125 ms of a burst that is over back on the timer.
    EXPECT_EQ(bracket.timerIntervalMs(), 1700);
    EXPECT_EQ(exposures, (QList<int>{-4, -3}));
}

} // namespace

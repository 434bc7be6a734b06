// Capture control and camera errors (status, guidance box and its buttons, the generic start
// box), and the lighting modes with their clamping rules and the settings dialog's re-read.

#include "MainWindowFlowAccess.h"

#include "app/SettingsDialog.h"
#include "camera/CameraControlTestSupport.h"
#include "platform/CameraPrivacySettings.h"
#include "platform/PlatformAdvice.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// The stored mode is one more than a preset's index: -1 is manual, 0 is the automatic cycle, and n
// from 1 up holds preset n - 1. Preset index 1 is therefore stored as 2.
const QString lightingKey = QStringLiteral("camera/lightingModeIndex");
// Also the highest valid mode, since the last preset has index presetCount - 1. The tests use 2 as
// a mode in range and 7 and 9 as modes out of range, so a preset table of fewer than two or more
// than six entries would break their expectations.
const int presetCount = int(ExposureBracketController::presets().size());

// The window over the fake microscope (or none) with a decoder that never reads.
class WindowCapture : public ::testing::Test
{
protected:
    // The window is not built here: it reads stored settings, so a test writes them first and then
    // calls build(). A failed log check is fatal and keeps the test body from running.
    void SetUp() override
    {
        QSettings().clear();
        ASSERT_TRUE(log.ok());
    }

    // The access object is made from the window and goes first. The flush then delivers what the
    // window's destruction left queued, so that nothing reaches the next test, and the settings
    // are cleared last to cover anything written on the way down.
    void TearDown() override
    {
        access.reset();
        window.reset();
        flushEvents();
        QSettings().clear();
    }

    // The camera is added before the window exists, so the window finds it at start-up instead of
    // seeing it plugged in. A test that builds more than once must reset access and window and
    // replace the rig between rounds.
    void build(bool withCamera = true)
    {
        if (withCamera)
            rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
        window = std::make_unique<MainWindow>(rig.seams());
        access = std::make_unique<MainWindowFlowAccess>(*window);
    }

    QString status() const { return MainWindowTestAccess(*window).status()->text(); }

    // Members are destroyed in reverse order, so the window goes before the rig whose seams it was
    // given, and the log capture outlives them both.
    LogCapture log;
    Rig rig;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowFlowAccess> access;
};

// ---- Camera errors

struct ErrorCase
{
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    CameraErrorKind kind;
    QString status;
    // Order matters: the first entry is also the expected default button.
    QStringList buttons;
};

class WindowCameraErrors : public WindowCapture, public ::testing::WithParamInterface<ErrorCase>
{};

TEST_P(WindowCameraErrors, EachKindShowsItsStatusAndGuidanceButtons)
{
    const ErrorCase &c = GetParam();
    build();
    MainWindowTestAccess(*window).clickCapture();
    // Taken while the session still runs, because the reported error ends it; the log entry is
    // compared with this id further down.
    const QString session = window->currentSessionId();
    CameraErrorInfo info;
    info.kind = int(c.kind);
    info.cameraName = QStringLiteral("USB Microscope");
    info.message = QStringLiteral("camera said no");
    info.technicalDetail = QStringLiteral("detail");
    access->reportError(info);
    SeenBox seen;
    // The watcher is set only after the report has returned, so the test relies on the box being
    // opened from the event loop and not inside reportError.
    whenBoxShows(seen);
    flushEvents();

    EXPECT_EQ(status(), c.status);
    ASSERT_TRUE(seen.shown);
    QStringList expected = c.buttons;
    if (!platform::cameraPrivacySettingsUrl()) // a button that could open nothing is not shown
        expected.removeAll(QStringLiteral("Настройки камеры Windows"));
    // Only this copy is sorted, for the comparison with the buttons seen. c.buttons keeps its
    // order, which the default button check reads.
    expected.sort();
    EXPECT_EQ(seen.buttons, expected);
    EXPECT_EQ(seen.defaultButton, c.buttons.first()); // retry when offered, else close
    EXPECT_FALSE(window->isSessionActive());

    const auto errors = log.events(QStringLiteral("camera_error"));
    // One report must give exactly one camera_error and one scan_end; a second entry would mean
    // that the error or the end of the session was handled twice.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().value(QLatin1StringView("session")).toString(), logged(session));
    EXPECT_EQ(errors.first().value(QLatin1StringView("kind")).toString(),
              cameraErrorKindName(int(c.kind)));
    EXPECT_EQ(errors.first().value(QLatin1StringView("technicalDetail")).toString(),
              QStringLiteral("detail"));
    // Only the key's presence is checked; its value is not compared.
    EXPECT_TRUE(errors.first().contains(QLatin1StringView("windowsCameraPrivacy")));
    const auto ends = log.events(QStringLiteral("scan_end"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends.first().value(QLatin1StringView("reason")).toString(),
              QStringLiteral("camera_error"));
    EXPECT_EQ(ends.first().value(QLatin1StringView("error")).toString(),
              QStringLiteral("camera said no"));
}

const QString retry = QStringLiteral("Повторить запуск");
// The test above spells this text out again to drop the button where no settings page can be
// opened, as this constant is declared after it. If the two texts differ, removeAll matches
// nothing there.
const QString privacy = QStringLiteral("Настройки камеры Windows");
const QString closeText = QStringLiteral("Закрыть");

// Retry comes first in each row but NoCamera, where there is nothing to start again and close
// becomes the default. The privacy button belongs to the four kinds a privacy setting may explain:
// blocked, denied, start timeout and no frames. Rows made from a bare number, such as
// CameraErrorKind(4), depend on the enum's numeric values, so renumbering the enum changes what
// they test.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WindowCameraErrors,
    ::testing::Values(ErrorCase{"PrivacyBlocked",
                                CameraErrorKind::WindowsPrivacyBlocked,
                                QStringLiteral("Доступ к камере отключён в настройках Windows"),
                                {retry, privacy, closeText}},
                      ErrorCase{
                          "AccessDenied",
                          CameraErrorKind::AccessBlockedOrDenied,
                          platform::cameraAccessBlockedStatus(),
                          {retry, privacy, closeText}},
                      ErrorCase{"Busy",
                                CameraErrorKind::DeviceBusy,
                                QStringLiteral("Камера занята другим приложением"),
                                {retry, closeText}},
                      ErrorCase{"DeviceLost",
                                CameraErrorKind(4),
                                QStringLiteral("Камера не запущена"),
                                {retry, closeText}},
                      ErrorCase{"StartTimeout",
                                CameraErrorKind(5),
                                QStringLiteral("Камера не запущена"),
                                {retry, privacy, closeText}},
                      ErrorCase{"NoFrames",
                                CameraErrorKind::NoFramesReceived,
                                QStringLiteral("Нет изображения с камеры"),
                                {retry, privacy, closeText}},
                      ErrorCase{"Stalled",
                                CameraErrorKind::StreamStalled,
                                QStringLiteral("Нет изображения с камеры"),
                                {retry, closeText}},
                      ErrorCase{"Unknown",
                                CameraErrorKind(8),
                                QStringLiteral("Камера не запущена"),
                                {retry, closeText}},
                      ErrorCase{"NoCamera",
                                CameraErrorKind::NoCameraSelected,
                                QStringLiteral("Камера не запущена"),
                                {closeText}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowCapture, StartWithoutACameraShowsOnlyTheCloseButtonAndNoGenericBox)
{
    build(false);
    access->startCapture();
    SeenBox guidance;
    whenBoxShows(guidance);
    flushEvents();
    // The first flush has already run the guidance box, so this second watcher can catch only a
    // box that follows it.
    SeenBox generic;
    whenBoxShows(generic);
    flushEvents();

    EXPECT_EQ(status(), QStringLiteral("Камера не запущена"));
    ASSERT_TRUE(guidance.shown);
    EXPECT_EQ(guidance.buttons, QStringList{closeText});
    EXPECT_FALSE(generic.shown); // no "Не удалось запустить камеру." after it
    const auto errors = log.events(QStringLiteral("camera_error"));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().value(QLatin1StringView("kind")).toString(),
              QStringLiteral("no_camera_selected"));
    // The start fails before a session exists, so the error is logged with an empty session id.
    EXPECT_TRUE(errors.first().value(QLatin1StringView("session")).toString().isEmpty());
}

TEST_F(WindowCapture, RetryStartsTheCameraAgainFromTheEventLoop)
{
    build();
    MainWindowTestAccess(*window).clickCapture();
    CameraErrorInfo info;
    info.kind = int(CameraErrorKind::DeviceBusy);
    access->reportError(info);
    // With the camera stopped here, the isStartingOrActive check at the end can succeed only
    // through the retry, not through the first start.
    window->cameraManagerForTesting()->stopCapture();
    SeenBox seen;
    whenBoxShows(seen, retry);
    flushEvents();
    // The first flush shows the box and presses retry; the second gives the queued start its turn.
    flushEvents();
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(window->cameraManagerForTesting()->isStartingOrActive());
    EXPECT_TRUE(window->isSessionActive());
}

TEST_F(WindowCapture, OperatorStopIgnoresTheNestedStopReportAndSaysStopped)
{
    build();
    MainWindowTestAccess(*window).clickCapture();
    ASSERT_TRUE(window->isSessionActive());
    MainWindowTestAccess(*window).clickCapture(); // the fake camera reports its stop at once
    flushEvents();
    EXPECT_EQ(status(), QStringLiteral("Остановлено"));
    const auto ends = log.events(QStringLiteral("scan_end"));
    // Were the nested stop report handled as well, the session could end twice or with another
    // reason; one entry with operator_stop rules out both.
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends.first().value(QLatin1StringView("reason")).toString(),
              QStringLiteral("operator_stop"));
}

// The manual mode leaves the camera's exposure to what was stored; the cycling modes would
// overwrite it at once.
TEST_F(WindowCapture, TheStoredExposureIsRestoredOnStartWithItsManualOrAutomaticFlag)
{
    const struct
    {
        const char *what;
        bool automatic;
        int exposure;
    } cases[] = {{"manual", false, -8}, {"automatic", true, -5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QSettings().setValue(lightingKey, -1);
        QSettings().setValue(QStringLiteral("camera/autoExposure"), c.automatic);
        QSettings().setValue(QStringLiteral("camera/exposure"), c.exposure);
        build();
        MainWindowTestAccess(*window).clickCapture();
        ASSERT_TRUE(access->uvc()->isOpen());
        const FakeUvcProperty &exposure = rig.uvc->cameraControls[UvcCameraControl::Exposure];
        EXPECT_EQ(exposure.manual, !c.automatic);
        // With automatic exposure only the flag is checked; the stored -5 is not compared with the
        // control's value.
        if (!c.automatic) {
            EXPECT_EQ(exposure.value, c.exposure);
        }
        access.reset();
        window.reset();
        flushEvents();
        // A fresh rig keeps the first round's exposure control from satisfying the second, and
        // lets build() add the same camera id again. The window must be gone by now, as it was
        // built on the old rig's seams.
        rig = Rig();
    }
}

// A still item the decoder keeps missing: the window hands every miss to the activity monitor,
// which escalates the automatic bracket to exposure bursts.
TEST_F(WindowCapture, DecodeMissesOnAStillItemEscalateTheBracketToBursts)
{
    QSettings().setValue(lightingKey, 0);
    build();
    MainWindowTestAccess(*window).clickCapture();
    ExposureBracketController *bracket = access->bracket();
    ASSERT_TRUE(bracket->isCycling());
    BarcodeDecoder *decoder = window->decoderForTesting();
    QSignalSpy frames(window->cameraManagerForTesting(), &CameraManager::frameReady);
    QSignalSpy misses(decoder, &BarcodeDecoder::decodeMissed);
    const QImage still = camtest::texturedFrame(1, {320, 240});
    // 37 frames fill the stillness; the misses counted meanwhile start a burst at once.
    for (int i = 0; i < 60 && bracket->burstLevel() == 0; ++i) {
        // The frame may arrive inside pushImage, and wait() notices only signals emitted after it
        // begins, so the count taken before the push is compared first.
        const qsizetype before = frames.size();
        ASSERT_TRUE(rig.camera()->pushImage(still));
        ASSERT_TRUE(frames.size() > before || frames.wait(5000)) << i;
        // Each frame's decode must finish before the next push, so that its miss is counted and
        // the loop sees a burst as soon as it starts. The deadline keeps a decoder that stays busy
        // from hanging the test.
        const QDeadlineTimer deadline(5000);
        while (decoder->isBusy() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        flushEvents();
    }
    EXPECT_GE(misses.size(), 8);
    EXPECT_GE(bracket->burstLevel(), 1);
    EXPECT_NE(bracket->currentIndex(), 0) << "the first burst step starts at once";
}

// The status follows the camera: an active camera that has delivered no frame yet is starting.
TEST_F(WindowCapture, StatusSaysStartingUntilTheFirstFrameArrives)
{
    build();
    MainWindowTestAccess(*window).clickCapture();
    flushEvents();
    ASSERT_TRUE(window->isSessionActive());
    EXPECT_EQ(status(), QStringLiteral("Запуск камеры..."));

    QSignalSpy frames(window->cameraManagerForTesting(), &CameraManager::frameReady);
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    ASSERT_TRUE(rig.camera()->pushImage(frame));
    // Nothing here covers a frame delivered inside pushImage, so the test relies on frameReady
    // arriving later, from the event loop.
    ASSERT_TRUE(frames.wait(5000));
    EXPECT_EQ(status(), QStringLiteral("Сканирование..."));
}

// ---- Lighting modes: the three clamping rules

TEST_F(WindowCapture, CaptureStartClampsTheStoredModeToManualThroughAllPresets)
{
    // The range at capture start is -1 to presetCount: 9 comes down to presetCount, -5 rises to
    // -1, and 2 and 0 stay as they are.
    const struct
    {
        int stored;
        int expected;
    } cases[] = {{9, presetCount}, {-5, -1}, {2, 2}, {0, 0}};
    for (const auto &c : cases) {
        QSettings().setValue(lightingKey, c.stored);
        build();
        MainWindowTestAccess(*window).clickCapture();
        EXPECT_EQ(access->lightingMode(), c.expected) << c.stored;
        if (c.expected < 0) {
            EXPECT_FALSE(access->bracket()->isCycling());
        }
        access.reset();
        window.reset();
        flushEvents();
        rig = Rig();
    }
}

TEST_F(WindowCapture, SetLightingModeNeverChoosesManualAndStoresWhatItApplied)
{
    build();
    MainWindowTestAccess(*window).clickCapture();
    ASSERT_TRUE(access->uvc()->isOpen());

    // Capture start would keep -1 as manual, but this path has 0 as its lower bound, so -1 turns
    // into the automatic cycle and 0 is what gets stored.
    access->setLightingMode(-1);
    EXPECT_EQ(access->lightingMode(), 0);
    EXPECT_EQ(QSettings().value(lightingKey).toInt(), 0);
    EXPECT_TRUE(access->bracket()->isCycling());
    EXPECT_EQ(access->caption(), QStringLiteral("Авто-цикл"));

    // 7 comes down to presetCount, which selects the last preset, index presetCount - 1. The
    // caption shows the mode number, so it counts presets from one.
    access->setLightingMode(7);
    EXPECT_EQ(access->lightingMode(), presetCount);
    EXPECT_EQ(QSettings().value(lightingKey).toInt(), presetCount);
    EXPECT_FALSE(access->bracket()->isCycling());
    EXPECT_EQ(access->bracket()->currentIndex(), presetCount - 1);
    const ExposurePreset &last = ExposureBracketController::presets().last();
    EXPECT_EQ(access->caption(),
              QStringLiteral("%1: %2 (%3)").arg(presetCount).arg(last.name).arg(last.exposure));
}

TEST_F(WindowCapture, StopRestoresTheModeTheCyclingHandlerMovedAway)
{
    QSettings().setValue(lightingKey, 0);
    build();
    MainWindowTestAccess(*window).clickCapture();
    ASSERT_TRUE(access->bracket()->isCycling());
    // Switching cycling off in the tear-down makes the window follow the bracket's preset;
    // the tear-down puts the automatic mode back for the next start.
    access->stopCapture();
    EXPECT_FALSE(access->bracket()->isCycling());
    // Without the restore the mode would stay at the bracket's current preset, index + 1, and the
    // next start would hold that preset instead of cycling.
    EXPECT_EQ(access->lightingMode(), 0);
}

TEST_F(WindowCapture, WhileCapturingTheModeFollowsTheBracketWithoutASettingsWrite)
{
    QSettings().setValue(lightingKey, 0);
    build();
    MainWindowTestAccess(*window).clickCapture();
    ASSERT_TRUE(access->bracket()->isCycling());
    // Applied on the bracket itself, not through setLightingMode: the window's mode moves to 1 + 1
    // = 2 while the stored 0 stays, so the operator's choice survives what the bracket does during
    // a capture.
    access->bracket()->applyPreset(1);
    EXPECT_EQ(access->lightingMode(), 2);
    EXPECT_EQ(QSettings().value(lightingKey).toInt(), 0);
    access->bracket()->setCycling(true);
    EXPECT_EQ(access->lightingMode(), 0);
}

TEST_F(WindowCapture, AppliedPresetUpdatesTheHiddenDiagnosticsLine)
{
    build();
    MainWindowTestAccess(*window).clickCapture();
    // Applying a single preset ends the cycling, hence the "ВЫКЛ" in the expected text. The line
    // is kept up to date even while its label is hidden.
    access->bracket()->applyPreset(0);
    const ExposurePreset &first = ExposureBracketController::presets().first();
    EXPECT_EQ(access->tunerLabel()->fullText(),
              QStringLiteral("Освещение: %1 (Exp %2, Gain %3) | Цикл: ВЫКЛ")
                  .arg(first.name)
                  .arg(first.exposure)
                  .arg(first.gain));
    EXPECT_TRUE(access->tunerLabel()->isHidden());
}

// The dialog's own reading (out of range: automatic) and the window's re-read afterwards.
TEST_F(WindowCapture, SettingsDialogOutOfRangeModeReadsAsAutomaticAndTheWindowRereads)
{
    // The dialog treats 7 as automatic, where capture start would clamp the same value to
    // presetCount.
    QSettings().setValue(lightingKey, 7);
    build();
    bool autoChecked = false;
    // Queued before openSettings, which does not return until the dialog closes; the timer fires
    // inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<SettingsDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        autoChecked =
            dialog->findChild<QCheckBox *>(QStringLiteral("autoLightingCheck"))->isChecked();
        // The operator picks the second preset.
        dialog->findChild<QPushButton *>(QStringLiteral("presetBtn_1"))->click();
        dialog->reject();
    });
    access->openSettings();
    EXPECT_TRUE(autoChecked);
    // The button for index 1 stores mode 2 as soon as it is clicked, so reject() does not undo it,
    // and the window reads the mode again even after a cancelled dialog.
    EXPECT_EQ(QSettings().value(lightingKey).toInt(), 2);
    EXPECT_EQ(access->lightingMode(), 2);
}

} // namespace

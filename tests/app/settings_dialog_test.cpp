// The settings dialog over the fake camera and the scripted UVC microscope: each key written
// and applied at once, to the UVC control or the camera manager as the state asks, and the
// lighting mode read back.

#include "app/SettingsDialog.h"

#include "camera/CameraManager.h"
#include "camera/ExposureBracketController.h"
#include "camera/UvcCameraControl.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/FakePropertyBackend.h"
#include "decoder/BarcodeDecoder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The stored number is one above the preset's index: preset 2 is saved as 3, while 0 means
// automatic cycling and -1 an exposure set by hand.
const QString lightingKey = QStringLiteral("camera/lightingModeIndex");

// Each test gets a fresh fixture, so the camera, UVC control, bracket and decoder start unused
// every time. The dialog only receives pointers to them, and every test keeps its dialog in a
// local variable, so it is gone before these members are.
class SettingsDialogTest : public ::testing::Test
{
protected:
    // QSettings outlives the process, so it is cleared on both sides of a test: values left by an
    // aborted run cannot leak in, and none are left for the next test.
    void SetUp() override { QSettings().clear(); }
    void TearDown() override { QSettings().clear(); }

    // The camera running (optionally with UVC control open), on `device`.
    void startCamera(bool openUvc, FakeCameraDevice device = FakeCameraDeviceList::microscope())
    {
        // The parameter hides the member of the same name: here it is the camera listed for the
        // manager, not the scripted UVC device that the tests inspect.
        cameras->addDevice(device);
        manager.selectCamera(device.info.id);
        // A failed ASSERT leaves this helper only; the calling test carries on with the failure
        // recorded.
        ASSERT_TRUE(manager.startCapture());
        ASSERT_TRUE(manager.isCapturing());
        if (openUvc) {
            ASSERT_TRUE(uvc.openByDevicePath(device.info.id));
        }
    }

    // Whatever the dialog should find on opening, such as stored keys or a running camera, has to
    // be in place before this call.
    std::unique_ptr<SettingsDialog> dialog(bool diagnostics = false)
    {
        return std::make_unique<SettingsDialog>(&manager, &decoder, &uvc, &bracket, diagnostics);
    }

    template <typename T> static T *child(SettingsDialog &d, const QString &name)
    {
        // ASSERT cannot be used in a function that returns a value, so a missing child is recorded
        // as a failure and null is returned.
        T *found = d.findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    static QSlider *exposureSlider(SettingsDialog &d)
    {
        // The only slider ranging over UVC exposure values.
        for (QSlider *slider : d.findChildren<QSlider *>())
            if (slider->minimum() == -10)
                return slider;
        return nullptr;
    }

    // Recognised by its lower limit, like the exposure slider, so changing that range in the
    // dialog makes this return null.
    static QSlider *whiteBalanceSlider(SettingsDialog &d)
    {
        for (QSlider *slider : d.findChildren<QSlider *>())
            if (slider->minimum() == 2000)
                return slider;
        return nullptr;
    }

    // The match is on the exact visible text, so rewording a box in the dialog means changing the
    // tests too.
    static QCheckBox *checkBox(SettingsDialog &d, const QString &text)
    {
        for (QCheckBox *box : d.findChildren<QCheckBox *>())
            if (box->text() == text)
                return box;
        return nullptr;
    }

    static QVariant setting(const QString &key) { return QSettings().value(key); }

    // Members are built in this order and destroyed in reverse: the list must exist before the
    // manager that takes it, and the UVC control before the bracket that points to it.
    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    std::shared_ptr<FakeUvcDevice> device = FakeUvcDevice::typicalMicroscope();
    CameraManager manager{cameras};
    UvcCameraControl uvc;
    ExposureBracketController bracket{&uvc};
    // The decode function returns an empty outcome for any image, so these tests never depend on
    // real decoding.
    BarcodeDecoder decoder{
        1, nullptr, [](const QImage &, dmx::PreprocessStrategy) { return dmx::DecodeOutcome{}; }};

    // Runs after all members are built and before any test opens the control, so every open goes
    // through the scripted device.
    SettingsDialogTest() { uvc.setBackendFactory(fakeBackendFactory(device)); }
};

TEST_F(SettingsDialogTest, WithoutARunningCameraChangesAreSavedForTheNextStart)
{
    auto d = dialog();
    const auto *warning = child<QLabel>(*d, QStringLiteral("uvcWarnLabel"));
    EXPECT_TRUE(warning->text().contains(QStringLiteral("Камера не запущена")));
    EXPECT_FALSE(warning->isHidden());

    // A slider signals only a real change of value, so the number set here has to differ from the
    // one the dialog opened with. This single move must write all three keys checked below.
    exposureSlider(*d)->setValue(-6);
    EXPECT_EQ(setting(QStringLiteral("camera/exposure")).toInt(), -6);
    EXPECT_EQ(setting(QStringLiteral("camera/autoExposure")).toBool(), false);
    EXPECT_EQ(setting(lightingKey).toInt(), -1);
    EXPECT_EQ(device->count(FakeUvcDevice::CallKind::Set), 0); // UVC is not open

    whiteBalanceSlider(*d)->setValue(4000);
    EXPECT_EQ(setting(QStringLiteral("camera/whiteBalance")).toInt(), 4000);
    checkBox(*d, QStringLiteral("Автоматический баланс белого"))->setChecked(false);
    EXPECT_EQ(setting(QStringLiteral("camera/autoWhiteBalance")).toBool(), false);
}

TEST_F(SettingsDialogTest, ScanAreaBoxesApplyToTheDecoderAndTheView)
{
    auto d = dialog();
    QSignalSpy zone(d.get(), &SettingsDialog::manualRoiEnabledChanged);
    // setChecked does not emit clicked, so this reaches the dialog only through a signal that
    // follows the checked state.
    child<QCheckBox>(*d, QStringLiteral("autoEyepieceCheck"))->setChecked(false);
    EXPECT_FALSE(decoder.autoEyepieceRoi());
    EXPECT_EQ(setting(QStringLiteral("decoder/autoEyepieceRoiV2")).toBool(), false);
    child<QCheckBox>(*d, QStringLiteral("manualScanZoneCheck"))->setChecked(true);
    EXPECT_EQ(setting(QStringLiteral("scanner/manualScanZoneEnabled")).toBool(), true);
    // The spy was listening before either box changed, so a count of one also proves that the
    // eyepiece box does not emit this signal.
    ASSERT_EQ(zone.count(), 1);
    EXPECT_TRUE(zone.first().first().toBool());
}

TEST_F(SettingsDialogTest, RunningWithUvcSendsExposureAndWhiteBalanceToTheCamera)
{
    startCamera(true);
    auto d = dialog();
    EXPECT_TRUE(child<QLabel>(*d, QStringLiteral("uvcWarnLabel"))->isHidden());
    device->forget();
    exposureSlider(*d)->setValue(-7);
    EXPECT_EQ(device->cameraControls.value(UvcCameraControl::Exposure).value, -7);
    // Automatic balance goes off first, so the slider's 4500 is the last change made before the
    // device is read.
    checkBox(*d, QStringLiteral("Автоматический баланс белого"))->setChecked(false);
    whiteBalanceSlider(*d)->setValue(4500);
    EXPECT_EQ(device->videoProcAmps.value(UvcCameraControl::WhiteBalance).value, 4500);
}

TEST_F(SettingsDialogTest, RunningWithoutUvcUsesTheDriverAndSaysSo)
{
    startCamera(false);
    auto d = dialog();
    const auto *warning = child<QLabel>(*d, QStringLiteral("uvcWarnLabel"));
    EXPECT_FALSE(warning->isHidden());
    EXPECT_TRUE(warning->text().contains(QStringLiteral("базовом режиме драйвера")));
    exposureSlider(*d)->setValue(-4);
    // The slider's number is passed on unconverted: -4 on the slider is a compensation of -4.
    EXPECT_EQ(manager.exposureCompensation(), -4);
    checkBox(*d, QStringLiteral("Автоматический баланс белого"))->setChecked(false);
    EXPECT_EQ(device->count(FakeUvcDevice::CallKind::Set), 0);
    EXPECT_EQ(setting(QStringLiteral("camera/autoWhiteBalance")).toBool(), false);
}

TEST_F(SettingsDialogTest, StoredModeReadsBackAsButtons)
{
    const int presets = int(ExposureBracketController::presets().size());
    // With n presets the highest valid value is n, so n + 3 matches no button.
    QSettings().setValue(lightingKey, presets + 3); // beyond the list: automatic
    {
        auto d = dialog();
        EXPECT_TRUE(child<QCheckBox>(*d, QStringLiteral("autoLightingCheck"))->isChecked());
    }
    // Stored automatic while the running bracket holds the third preset without cycling.
    QSettings().setValue(lightingKey, 0);
    startCamera(true);
    // Set on the bracket directly, behind the dialog's back: the dialog opened next must follow
    // the running bracket rather than the stored 0.
    bracket.applyPreset(2);
    auto d = dialog();
    EXPECT_FALSE(child<QCheckBox>(*d, QStringLiteral("autoLightingCheck"))->isChecked());
    EXPECT_TRUE(child<QPushButton>(*d, QStringLiteral("presetBtn_2"))->isChecked());
    EXPECT_FALSE(child<QPushButton>(*d, QStringLiteral("presetBtn_1"))->isChecked());
}

TEST_F(SettingsDialogTest, LightingProfileSwitchesBetweenPresetAndCycling)
{
    startCamera(true);
    auto d = dialog();
    child<QPushButton>(*d, QStringLiteral("presetBtn_2"))->click();
    const ExposurePreset &third = ExposureBracketController::presets().at(2);
    EXPECT_EQ(bracket.currentIndex(), 2);
    EXPECT_EQ(setting(lightingKey).toInt(), 3);
    EXPECT_EQ(setting(QStringLiteral("camera/exposure")).toInt(), third.exposure);
    // The slider follows the preset, yet the stored mode stays 3. Had this move been handled as
    // one by hand, the mode would have become -1.
    EXPECT_EQ(exposureSlider(*d)->value(), third.exposure);

    auto *automatic = child<QCheckBox>(*d, QStringLiteral("autoLightingCheck"));
    automatic->setChecked(true);
    EXPECT_TRUE(bracket.isCycling());
    EXPECT_EQ(setting(lightingKey).toInt(), 0);
    EXPECT_FALSE(child<QPushButton>(*d, QStringLiteral("presetBtn_2"))->isChecked());

    // Clearing automatic lighting goes back to the preset chosen last.
    automatic->setChecked(false);
    EXPECT_FALSE(bracket.isCycling());
    EXPECT_EQ(bracket.currentIndex(), 2);
    // Cycling had overwritten the stored 3 with 0, so the preset to return to cannot come from
    // this key.
    EXPECT_EQ(setting(lightingKey).toInt(), 3);
    EXPECT_TRUE(child<QPushButton>(*d, QStringLiteral("presetBtn_2"))->isChecked());
}

TEST_F(SettingsDialogTest, UnlistedResolutionOfTheRunningCameraIsAddedAndSelected)
{
    FakeCameraDevice odd = FakeCameraDeviceList::microscope(QStringLiteral("/dev/video4"));
    // The only format offered, so the camera has to run at a size the dialog does not list by
    // itself.
    odd.info.formats = {{QSize(800, 600), QVideoFrameFormat::Format_Jpeg, 5.0f, 30.0f}};
    startCamera(false, odd);
    auto d = dialog();
    const auto *combo = d->findChild<QComboBox *>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), QStringLiteral("800x600"));
    // Three listed sizes plus the added one.
    EXPECT_EQ(combo->count(), 4);
}

TEST_F(SettingsDialogTest, DropShareColours)
{
    const struct
    {
        double percent;
        // The step lies just above 80: 80 still has the colour of 51.2, while 81 has the next one.
        const char *colour;
    } cases[] = {{51.2, "#A06000"}, {80, "#A06000"}, {81, "#7A1F2B"}, {0, "#3A7A3A"}};
    for (const auto &c : cases)
        EXPECT_EQ(SettingsDialog::dropColour(c.percent), QLatin1StringView(c.colour)) << c.percent;
}

TEST_F(SettingsDialogTest, DiagnosticsGroupOnlyWithDiagnostics)
{
    const auto diagnosticsGroup = [](SettingsDialog &d) {
        for (QGroupBox *group : d.findChildren<QGroupBox *>())
            if (group->title() == QStringLiteral("Диагностика декодера"))
                return true;
        return false;
    };
    auto plain = dialog(false);
    EXPECT_FALSE(diagnosticsGroup(*plain));
    // Only direct children count, so timers inside nested widgets do not disturb the check. The
    // dialog owns one itself only when diagnostics are on.
    EXPECT_TRUE(plain->findChildren<QTimer *>(Qt::FindDirectChildrenOnly).isEmpty());
    bool namesTheProgram = false;
    for (QLabel *label : plain->findChildren<QLabel *>())
        namesTheProgram |= label->text().startsWith(QStringLiteral("Quorvanta автоматически"));
    EXPECT_TRUE(namesTheProgram);

    auto diagnostics = dialog(true);
    EXPECT_TRUE(diagnosticsGroup(*diagnostics));
    EXPECT_EQ(diagnostics->findChildren<QTimer *>(Qt::FindDirectChildrenOnly).size(), 1);
}

} // namespace

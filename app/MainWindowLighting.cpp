// Lighting modes (manual, automatic exposure cycling, one fixed preset) and the escalation of the
// exposure bracket from frames and decode misses.

#include "app/FieldLineLabel.h"
#include "app/MainWindow.h"
#include "app/ScannerWidget.h"
#include "app/SettingsDialog.h"
#include "camera/ExposureBracketController.h"
#include "telemetry/DatasetRecorder.h"
#include "vision/SceneLifecycle.h"

#include <QLabel>
#include <QSettings>

#include <algorithm>

// Keeps the window's lighting choice in step with the exposure bracket, the decoder's frame
// stacking and the scanner page. One index carries the choice: -1 is manual, 0 is automatic
// cycling, and n from 1 up stands for preset n - 1. setLightingMode pushes a choice outwards,
// while exposure reports, cycling toggles and the settings dialog flow back and rewrite the index.
// Index 0 alone does not mean that exposures are changing, since cycling here also needs a running
// capture and an open UVC control.
int MainWindow::clampedLightingMode(int index) const
{
    return std::clamp(index, -1, int(ExposureBracketController::presets().size()));
}

// The first preset is the reference that each exposure transition is reported against, so the
// preset list must not be empty and its order matters.
int MainWindow::baseExposure()
{
    return ExposureBracketController::presets().first().exposure;
}

void MainWindow::setLightingMode(int index)
{
    if (!bracketController)
        return;
    // The lower bound is 0, not -1: manual mode cannot be chosen through this method, only taken
    // over from the settings. With 4 presets the accepted range is 0 to 4.
    lightingModeIndex = std::clamp(index, 0, int(ExposureBracketController::presets().size()));
    const bool uvcOpen = uvcControl && uvcControl->isOpen();
    const bool automatic = lightingModeIndex == 0 && uvcOpen;
    // Stacking is suspended for the automatic mode, where neighbouring frames may have been taken
    // at different exposures.
    decoder->setFrameStackSuspended(automatic);
    scannerPage->setCyclingDisplay(automatic);
    frameActivity.reset(true, bracketController);
    if (lightingModeIndex >= 1) {
        // Index 0 is taken by the automatic mode, so presets are shifted by one: mode 3 applies
        // preset 2.
        bracketController->applyPreset(lightingModeIndex - 1);
    } else {
        bracketController->setCycling(cameraManager->isCapturing() && uvcOpen);
        if (uvcOpen)
            scannerPage->noteExposureTransition(bracketController->currentExposure(),
                                                baseExposure());
    }
    // The clamped value is stored, under the same key that onSettingsClicked reads back after its
    // dialog.
    QSettings().setValue(QStringLiteral("camera/lightingModeIndex"), lightingModeIndex);
    if (sessionActive)
        refreshClipContext();
}

QString MainWindow::lightingModeCaption() const
{
    const auto &presets = ExposureBracketController::presets();
    if (lightingModeIndex < 0)
        return QStringLiteral("Ручной режим");
    // An index beyond the list gets the automatic caption, which also keeps the at() below within
    // range.
    if (lightingModeIndex == 0 || lightingModeIndex > presets.size())
        return QStringLiteral("Авто-цикл");
    const ExposurePreset &preset = presets.at(lightingModeIndex - 1);
    return QStringLiteral("%1: %2 (%3)")
        .arg(lightingModeIndex)
        .arg(preset.name)
        .arg(preset.exposure);
}

void MainWindow::onCyclingToggled(bool enabled)
{
    decoder->setFrameStackSuspended(enabled);
    const bool capturing = cameraManager && cameraManager->isCapturing();
    if (bracketController && capturing) {
        // The index follows the bracket only during capture. Switching cycling off turns mode 0
        // into the preset the bracket stopped on, for example index 2 becomes mode 3; a manual or
        // fixed mode stays as it was.
        if (enabled)
            lightingModeIndex = 0;
        else if (lightingModeIndex == 0)
            lightingModeIndex = bracketController->currentIndex() + 1;
    }
    if (scannerPage) {
        const bool uvcOpen = uvcControl && uvcControl->isOpen();
        // Without a capture the display shows the chosen mode; during one it also requires the
        // open UVC control.
        scannerPage->setCyclingDisplay((enabled || lightingModeIndex == 0) &&
                                       (!capturing || uvcOpen));
        if (enabled)
            scannerPage->noteExposureTransition(bracketController->currentExposure(),
                                                baseExposure());
    }
}

void MainWindow::onHardwareExposureChanged(int exposure, int gain, const QString &presetName)
{
    const bool cycling = bracketController && bracketController->isCycling();
    // Only a change made by cycling counts as a transition; a fixed or manual exposure leaves the
    // activity tracking and the page alone.
    if (cycling) {
        frameActivity.onHardwareExposureChanged(exposure, baseExposure());
        if (scannerPage)
            scannerPage->noteExposureTransition(exposure, baseExposure());
    }
    decoder->setFrameStackSuspended(cycling);
    if (bracketController && cameraManager && cameraManager->isCapturing()) {
        // Manual mode (-1) fails both tests while the bracket is not cycling, so an exposure
        // report cannot turn it into a preset.
        if (cycling)
            lightingModeIndex = 0;
        else if (lightingModeIndex >= 0)
            lightingModeIndex = bracketController->currentIndex() + 1;
    }
    tunerLabel->setFields(
        {QStringLiteral("Освещение: %1 (Exp %2, Gain %3)").arg(presetName).arg(exposure).arg(gain),
         QStringLiteral(" | Цикл: %1")
             .arg(cycling ? QStringLiteral("ВКЛ") : QStringLiteral("ВЫКЛ"))});
    tunerLabel->setVisible(diagnosticsVisible);
}

void MainWindow::onDecodeMissed()
{
    frameActivity.onDecodeMissed(bracketController);
}

void MainWindow::onSettingsClicked()
{
    // Nothing modal may be opened once the window is closing.
    if (closing)
        return;
    const int previousMode = lightingModeIndex;
    auto *dialog = new SettingsDialog(cameraManager, decoder, uvcControl, bracketController,
                                      diagnosticsVisible, this);
    if (scannerPage)
        connect(dialog, &SettingsDialog::manualRoiEnabledChanged, scannerPage,
                &ScannerWidget::setManualZoneEnabled);
    bool windowSurvived = false;
    // The window can be destroyed while the dialog runs its own event loop, so the local flag is
    // tested before the first member is touched.
    execDialogGuarded(this, dialog, &windowSurvived);
    if (!windowSurvived || closing)
        return;

    // The dialog has applied the mode to the bracket already; only the window's copy follows.
    QSettings settings;
    // The present index is the default when the key is absent, and the clamp lets -1 through, so
    // manual mode survives this path.
    lightingModeIndex = clampedLightingMode(
        settings.value(QStringLiteral("camera/lightingModeIndex"), lightingModeIndex).toInt());
    const bool capturing = cameraManager && cameraManager->isCapturing();
    const bool uvcOpen = uvcControl && uvcControl->isOpen();
    if (scannerPage) {
        scannerPage->setManualZoneEnabled(
            settings.value(QStringLiteral("scanner/manualScanZoneEnabled"), false).toBool());
        const bool cyclingDisplay = lightingModeIndex == 0 && (!capturing || uvcOpen);
        scannerPage->setCyclingDisplay(cyclingDisplay);
        if (cyclingDisplay && capturing && bracketController)
            scannerPage->noteExposureTransition(bracketController->currentExposure(),
                                                baseExposure());
    }
    // Only a real change of mode restarts the activity tracking and marks an exposure event for
    // the recorder; the clip context is renewed first so that the event falls under the new mode.
    if (lightingModeIndex != previousMode) {
        frameActivity.reset(true, bracketController);
        if (recorder && sessionActive) {
            recorder->setClipContext(buildClipContext());
            recorder->noteExposureEvent(QStringLiteral("preset"));
        }
    }
    // Runs even when the mode is unchanged, because the dialog was also given the decoder and the
    // camera to work on.
    decoder->resetSession(decoder->autoEyepieceRoi());
    sceneLifecycle->reset();
}

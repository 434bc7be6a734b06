#pragma once

#include <QDialog>
#include <QList>

class BarcodeDecoder;
class CameraManager;
class ExposureBracketController;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class UvcCameraControl;

// The modal "Настройки" dialog: camera parameters, lighting profile, scan area and (with
// diagnostics) live decoder statistics. Every change is applied at once — through the UVC
// control when it is open, else through the camera manager — and saved for the next capture
// start; "Закрыть" only closes. Every collaborator may be null. GUI thread only.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(CameraManager *cameraManager, BarcodeDecoder *decoder, UvcCameraControl *uvc,
                   ExposureBracketController *bracket, bool showDiagnostics,
                   QWidget *parent = nullptr);

    // Colour of the dropped-frames figure for a drop share in percent.
    static QString dropColour(double percent);

signals:
    void manualRoiEnabledChanged(bool enabled);

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void onExposureChanged(int value);
    void onAutoExposureToggled(bool checked);
    void onWhiteBalanceChanged(int value);
    void onAutoWhiteBalanceToggled(bool checked);
    void onResolutionChanged(int index);
    void refreshDecoderStats();
    void onPresetButtonClicked(int presetIndex);
    void onCyclingToggled(bool checked);
    void onAutoEyepieceRoiToggled(bool checked);
    void onManualRoiEnabledToggled(bool checked);

private:
    void buildUi();
    QWidget *buildCameraGroup();
    QWidget *buildLightingGroup();
    QWidget *buildScanAreaGroup();
    QWidget *buildDiagnosticsGroup();
    void syncFromCamera();
    void syncLighting();
    void updateLightingButtons(int mode);
    void updateUvcWarning();
    void setExposureSlider(int value);
    void fitToContents();
    bool cameraRunning() const;
    bool uvcOpen() const;
    void stopCycling();
    void resumeFrameStack();

    CameraManager *cameraManager = nullptr;
    BarcodeDecoder *decoder = nullptr;
    UvcCameraControl *uvc = nullptr;
    ExposureBracketController *bracket = nullptr;
    bool showDiagnostics = false;
    bool fittedOnce = false;
    int lastPresetIndex = 1;

    QScrollArea *scrollArea = nullptr;
    QWidget *scrollContent = nullptr;
    QPushButton *closeButton = nullptr;
    QComboBox *resolutionCombo = nullptr;
    QSlider *exposureSlider = nullptr;
    QLabel *exposureValueLabel = nullptr;
    QCheckBox *autoExposureCheck = nullptr;
    QSlider *whiteBalanceSlider = nullptr;
    QLabel *whiteBalanceValueLabel = nullptr;
    QCheckBox *autoWhiteBalanceCheck = nullptr;
    QList<QPushButton *> presetButtons;
    QCheckBox *autoLightingCheck = nullptr;
    QCheckBox *autoEyepieceCheck = nullptr;
    QCheckBox *manualScanZoneCheck = nullptr;
    QLabel *uvcWarnLabel = nullptr;
    QLabel *decodedLabel = nullptr;
    QLabel *framesLabel = nullptr;

    friend class SettingsDialogTestAccess;
};

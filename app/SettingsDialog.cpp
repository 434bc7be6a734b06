/*
 * Builds the settings dialog, keeps its widgets in step with the camera, and applies operator
 * changes at once instead of waiting for a confirming button. Control values come from the open
 * UVC control where there is one, otherwise from QSettings or the camera manager. Handlers push a
 * change to the device, falling back to the camera manager for exposure and colour temperature
 * when UVC is closed, and store it in QSettings; resolution goes to the manager alone.
 * Programmatic updates block widget signals so that a refresh is not taken for an operator change.
 * Widgets must be built before the first sync, because the sync uses them unchecked.
 */
#include "app/SettingsDialog.h"

#include "camera/CameraManager.h"
#include "camera/ExposureBracketController.h"
#include "camera/UvcCameraControl.h"
#include "decoder/BarcodeDecoder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// These keys are both read by the sync methods and written by the change handlers, so renaming one
// makes previously stored values unreachable and the defaults apply again.
const QString exposureKey = QStringLiteral("camera/exposure");
const QString autoExposureKey = QStringLiteral("camera/autoExposure");
const QString whiteBalanceKey = QStringLiteral("camera/whiteBalance");
const QString autoWhiteBalanceKey = QStringLiteral("camera/autoWhiteBalance");
// Holds the lighting mode: -1 for an exposure set by hand, 0 for automatic cycling, and 1 upwards
// for a preset, where the value is the preset index plus one.
const QString lightingModeKey = QStringLiteral("camera/lightingModeIndex");
const QString autoEyepieceKey = QStringLiteral("decoder/autoEyepieceRoiV2");
const QString manualZoneKey = QStringLiteral("scanner/manualScanZoneEnabled");

constexpr int minimumDialogWidth = 420;

int presetCount()
{
    // The cast gives std::clamp and the mode comparisons plain int operands; std::clamp does not
    // compile with mixed argument types.
    return int(ExposureBracketController::presets().size());
}

void setGroupMargins(QLayout *layout)
{
    layout->setContentsMargins(6, 4, 6, 4);
}

} // namespace

// The order matters: buildUi() creates the widgets, syncFromCamera() fills them, and
// fitToContents() then measures the result, including whether the warning label is visible. The
// four pointers may be null, and the methods check them before use.
SettingsDialog::SettingsDialog(CameraManager *cameraManager, BarcodeDecoder *decoder,
                               UvcCameraControl *uvc, ExposureBracketController *bracket,
                               bool showDiagnostics, QWidget *parent)
    : QDialog(parent), cameraManager(cameraManager), decoder(decoder), uvc(uvc), bracket(bracket),
      showDiagnostics(showDiagnostics)
{
    setWindowTitle(QStringLiteral("Настройки"));
    setMinimumWidth(minimumDialogWidth);
    buildUi();
    syncFromCamera();
    fitToContents();
    if (cameraManager) {
        // Starting, stopping or failing can change whether the UVC control is open, so these three
        // events reread the values. The error signal's arguments are dropped, as Qt lets a slot
        // take fewer than the signal sends. With this as the receiver, the connections end with
        // the dialog.
        connect(cameraManager, &CameraManager::captureStarted, this,
                &SettingsDialog::syncFromCamera);
        connect(cameraManager, &CameraManager::captureStopped, this,
                &SettingsDialog::syncFromCamera);
        connect(cameraManager, &CameraManager::cameraErrorDetailed, this,
                &SettingsDialog::syncFromCamera);
        connect(cameraManager, &CameraManager::camerasChanged, this,
                &SettingsDialog::updateUvcWarning);
    }
}

// Both limits are exclusive: 80 percent still gives the middle colour and 50 percent the lowest
// one, while 80.5 gives the first.
QString SettingsDialog::dropColour(double percent)
{
    if (percent > 80)
        return QStringLiteral("#7A1F2B");
    if (percent > 50)
        return QStringLiteral("#A06000");
    return QStringLiteral("#3A7A3A");
}

void SettingsDialog::showEvent(QShowEvent *event)
{
    // Only the first show refits the dialog, so a size the operator chooses afterwards survives
    // hiding and showing it again.
    if (!fittedOnce) {
        fittedOnce = true;
        fitToContents();
    }
    QDialog::showEvent(event);
}

// ---- Building

void SettingsDialog::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    scrollArea = new QScrollArea(this);
    scrollArea->setObjectName(QStringLiteral("settingsScrollArea"));
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    // The content cannot be scrolled sideways, which is why fitToContents() includes the vertical
    // bar's width in the dialog width.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scrollArea->viewport()->setAutoFillBackground(false);

    scrollContent = new QWidget;
    // The object name must match the selector in the style sheet below. Selecting by name keeps
    // the transparent background off the group boxes and labels inside.
    scrollContent->setObjectName(QStringLiteral("settingsScrollContent"));
    scrollContent->setAutoFillBackground(false);
    scrollContent->setStyleSheet(
        QStringLiteral("#settingsScrollContent { background: transparent; }"));
    auto *content = new QVBoxLayout(scrollContent);
    content->setContentsMargins(0, 0, 4, 0);
    content->setSpacing(8);

    content->addWidget(buildCameraGroup());
    content->addWidget(buildLightingGroup());
    content->addWidget(buildScanAreaGroup());

    uvcWarnLabel = new QLabel;
    uvcWarnLabel->setObjectName(QStringLiteral("uvcWarnLabel"));
    uvcWarnLabel->setWordWrap(true);
    uvcWarnLabel->setStyleSheet(
        QStringLiteral("color: #7A1F2B; background-color: #FBE9D7;border: 1px solid #E0B89A; "
                       "border-radius: 4px;padding: 6px 8px; font-size: 11px;"));
    // The label joins the layout, and so gets a parent, before updateUvcWarning() may call show()
    // on it. Showing a label without a parent would open it as a separate window.
    content->addWidget(uvcWarnLabel);
    updateUvcWarning();

    // The diagnostics labels and their timer exist only when there is a decoder and diagnostics
    // are enabled, so code that touches the labels has to check for them.
    if (decoder && showDiagnostics)
        content->addWidget(buildDiagnosticsGroup());

    auto *info = new QLabel;
    info->setWordWrap(true);
    info->setStyleSheet(
        QStringLiteral("color: #6E5E54; background-color: #F7EEDC;border: 1px solid #E0D3B8; "
                       "border-radius: 4px;padding: 7px 10px; font-size: 11px;"));
    info->setText(showDiagnostics
                      ? QStringLiteral("Адаптивная настройка для ювелирки включена автоматически.\n"
                                       "Sharpness, Contrast, Gamma и BacklightComp подстраиваются\n"
                                       "в реальном времени для лучшего считывания DataMatrix.")
                      : QStringLiteral("Quorvanta автоматически подстраивает изображение для "
                                       "лучшего\nсчитывания микрокода. Обычно менять эти "
                                       "параметры не нужно."));
    content->addWidget(info);
    content->addStretch();

    // The layout is already installed at this point, as QScrollArea requires of a widget handed to
    // setWidget(). The scroll area also takes ownership of the content here.
    scrollArea->setWidget(scrollContent);
    layout->addWidget(scrollArea, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    closeButton = new QPushButton(QStringLiteral("Закрыть"));
    closeButton->setObjectName(QStringLiteral("settingsCloseBtn"));
    // Closing through reject() loses nothing, since the handlers have already applied and stored
    // the changes.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
}

QWidget *SettingsDialog::buildCameraGroup()
{
    auto *group = new QGroupBox(QStringLiteral("Параметры камеры"));
    auto *form = new QFormLayout(group);
    setGroupMargins(form);
    form->setVerticalSpacing(5);
    form->setHorizontalSpacing(10);

    resolutionCombo = new QComboBox;
    // The QSize travels as item data, so onResolutionChanged() and the lookup in syncFromCamera()
    // never have to parse the text. The signal is connected after the loop because the first
    // addItem() selects index 0, which would otherwise send 1920x1080 to the camera while the
    // dialog is being built.
    for (const QSize size : {QSize(1920, 1080), QSize(1280, 720), QSize(640, 480)})
        resolutionCombo->addItem(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
                                 size);
    connect(resolutionCombo, &QComboBox::currentIndexChanged, this,
            &SettingsDialog::onResolutionChanged);
    form->addRow(QStringLiteral("Разрешение:"), resolutionCombo);

    auto *exposureRow = new QHBoxLayout;
    exposureSlider = new QSlider(Qt::Horizontal);
    exposureSlider->setRange(-10, 0);
    exposureSlider->setTickInterval(1);
    exposureSlider->setTickPosition(QSlider::TicksBelow);
    exposureValueLabel = new QLabel(QStringLiteral("0"));
    exposureValueLabel->setMinimumWidth(30);
    exposureRow->addWidget(exposureSlider);
    exposureRow->addWidget(exposureValueLabel);
    connect(exposureSlider, &QSlider::valueChanged, this, &SettingsDialog::onExposureChanged);
    form->addRow(QStringLiteral("Экспозиция:"), exposureRow);

    autoExposureCheck = new QCheckBox(QStringLiteral("Автоматическая экспозиция"));
    connect(autoExposureCheck, &QCheckBox::toggled, this, &SettingsDialog::onAutoExposureToggled);
    form->addRow(autoExposureCheck);

    auto *whiteBalanceRow = new QHBoxLayout;
    whiteBalanceSlider = new QSlider(Qt::Horizontal);
    whiteBalanceSlider->setRange(2000, 10000);
    whiteBalanceSlider->setTickInterval(500);
    // Set before the connection below, so this starting value neither reaches the camera nor
    // overwrites the stored one.
    whiteBalanceSlider->setValue(5000);
    whiteBalanceValueLabel = new QLabel(QStringLiteral("5000 K"));
    whiteBalanceValueLabel->setMinimumWidth(60);
    whiteBalanceRow->addWidget(whiteBalanceSlider);
    whiteBalanceRow->addWidget(whiteBalanceValueLabel);
    connect(whiteBalanceSlider, &QSlider::valueChanged, this,
            &SettingsDialog::onWhiteBalanceChanged);
    form->addRow(QStringLiteral("Баланс белого:"), whiteBalanceRow);

    autoWhiteBalanceCheck = new QCheckBox(QStringLiteral("Автоматический баланс белого"));
    autoWhiteBalanceCheck->setToolTip(
        QStringLiteral("Если включено — драйвер камеры сам подбирает цветовую температуру\nпо "
                       "сцене. Обычно работает хорошо, но на ярких бликах ювелирки\nможет давать "
                       "промахи — тогда выключите и подберите вручную."));
    connect(autoWhiteBalanceCheck, &QCheckBox::toggled, this,
            &SettingsDialog::onAutoWhiteBalanceToggled);
    form->addRow(autoWhiteBalanceCheck);
    return group;
}

QWidget *SettingsDialog::buildLightingGroup()
{
    auto *group = new QGroupBox(QStringLiteral("Освещение и профили съёмки"));
    auto *layout = new QVBoxLayout(group);
    setGroupMargins(layout);
    layout->setSpacing(5);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    const auto &presets = ExposureBracketController::presets();
    for (int i = 0; i < presets.size(); ++i) {
        auto *button = new QPushButton(presets.at(i).name);
        button->setCheckable(true);
        button->setProperty("kind", QStringLiteral("preset"));
        button->setObjectName(QStringLiteral("presetBtn_%1").arg(i));
        button->setToolTip(QStringLiteral("Экспозиция %1 — %2")
                               .arg(presets.at(i).exposure)
                               .arg(presets.at(i).description));
        // The index is captured by value, since the loop variable is gone by the time a button is
        // clicked. Using clicked rather than toggled means that setChecked() in
        // updateLightingButtons() does not apply a preset.
        connect(button, &QPushButton::clicked, this, [this, i] { onPresetButtonClicked(i); });
        // The position in this list equals the preset index, and updateLightingButtons() relies on
        // that.
        presetButtons.append(button);
        row->addWidget(button);
    }
    layout->addLayout(row);

    autoLightingCheck = new QCheckBox(QStringLiteral("Автоматический подбор освещения"));
    autoLightingCheck->setObjectName(QStringLiteral("autoLightingCheck"));
    autoLightingCheck->setToolTip(QStringLiteral(
        "Автоматически подбирает ступени экспозиции для устранения бликов на зеркальном металле"));
    connect(autoLightingCheck, &QCheckBox::toggled, this, &SettingsDialog::onCyclingToggled);
    layout->addWidget(autoLightingCheck);
    return group;
}

QWidget *SettingsDialog::buildScanAreaGroup()
{
    auto *group = new QGroupBox(QStringLiteral("Область сканирования"));
    auto *layout = new QVBoxLayout(group);
    setGroupMargins(layout);
    layout->setSpacing(5);

    autoEyepieceCheck = new QCheckBox(QStringLiteral("Авто-обрезка под круглый окуляр микроскопа"));
    autoEyepieceCheck->setObjectName(QStringLiteral("autoEyepieceCheck"));
    autoEyepieceCheck->setToolTip(QStringLiteral(
        "Автоматически выделяет рабочую область внутри круглого окуляра микроскопа\nили "
        "кольцевого рассеивателя (например, HV-S4T-F).\nОтключайте только для прямых макрокамер "
        "без виньетирования, где код виден по всему кадру."));
    connect(autoEyepieceCheck, &QCheckBox::toggled, this,
            &SettingsDialog::onAutoEyepieceRoiToggled);
    layout->addWidget(autoEyepieceCheck);

    manualScanZoneCheck = new QCheckBox(QStringLiteral("Выбор зоны сканирования мышью"));
    manualScanZoneCheck->setObjectName(QStringLiteral("manualScanZoneCheck"));
    manualScanZoneCheck->setToolTip(QStringLiteral(
        "Позволяет выделить мышью участок на экране, чтобы сканер\nискал код только в нём "
        "(полезно, если в кадре несколько\nбирок или нужно ускорить чтение).\nДля сброса нажмите "
        "на «Зона сканирования ×»,\nщёлкните вне рамки, нажмите правую кнопку мыши или Esc."));
    connect(manualScanZoneCheck, &QCheckBox::toggled, this,
            &SettingsDialog::onManualRoiEnabledToggled);
    layout->addWidget(manualScanZoneCheck);
    return group;
}

QWidget *SettingsDialog::buildDiagnosticsGroup()
{
    auto *group = new QGroupBox(QStringLiteral("Диагностика декодера"));
    auto *form = new QFormLayout(group);
    setGroupMargins(form);
    form->setVerticalSpacing(4);
    const QString statsStyle = QStringLiteral("color: #6E5E54; font-family: Consolas, monospace;");
    decodedLabel = new QLabel;
    decodedLabel->setStyleSheet(statsStyle);
    framesLabel = new QLabel;
    framesLabel->setTextFormat(Qt::RichText);
    framesLabel->setWordWrap(true);
    framesLabel->setStyleSheet(statsStyle);
    form->addRow(QStringLiteral("Декодировано:"), decodedLabel);
    form->addRow(QStringLiteral("Кадры:"), framesLabel);

    // The timer belongs to the dialog, not to the group, and keeps ticking once a second while the
    // dialog exists, even when it is hidden.
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SettingsDialog::refreshDecoderStats);
    timer->start(1000);
    return group;
}

// ---- Filling from the camera and the settings

bool SettingsDialog::cameraRunning() const
{
    // True implies a non-null camera manager, so callers may use the pointer after this check.
    return cameraManager && cameraManager->isCapturing();
}

bool SettingsDialog::uvcOpen() const
{
    return uvc && uvc->isOpen();
}

void SettingsDialog::setExposureSlider(int value)
{
    // Without the blocker, setValue() would run onExposureChanged(), which stops cycling and
    // stores the value as one set by hand.
    const QSignalBlocker blocker(exposureSlider);
    exposureSlider->setValue(value);
    // The text is read back from the slider because the slider clamps to -10..0: a value of 3
    // shows as 0, and -13 as -10.
    exposureValueLabel->setText(QString::number(exposureSlider->value()));
}

// Refreshes the widgets without writing settings or commanding the camera. It can run at any time
// after buildUi(), including from camera signals while the dialog is open.
void SettingsDialog::syncFromCamera()
{
    QSettings settings;
    setExposureSlider(
        uvcOpen()
            ? uvc->exposure()
            : settings.value(exposureKey, cameraManager ? cameraManager->exposureCompensation() : 0)
                  .toInt());

    // This is only the default for a missing key; once a choice has been stored it wins, whether
    // or not the UVC control is open.
    const bool autoExposureDefault =
        uvcOpen() ? false : (cameraManager ? cameraManager->isAutoExposure() : true);
    {
        const QSignalBlocker blocker(autoExposureCheck);
        autoExposureCheck->setChecked(
            settings.value(autoExposureKey, autoExposureDefault).toBool());
    }
    // The blocked signal means onAutoExposureToggled() does not run, so the slider's enabled state
    // has to be set here as well. The white balance pair below follows the same rule.
    exposureSlider->setEnabled(!autoExposureCheck->isChecked());

    int kelvin =
        uvcOpen() ? uvc->whiteBalance() : (cameraManager ? cameraManager->colorTemperature() : 0);
    // Anything below 1 counts as no reading, so the stored temperature is used, or 5000 if there
    // is none. If the stored value is below 1 too, the slider stays where it was. Readings outside
    // 2000..10000 are clamped by the slider: 12000 shows as 10000 K.
    if (kelvin < 1)
        kelvin = settings.value(whiteBalanceKey, 5000).toInt();
    if (kelvin >= 1) {
        const QSignalBlocker blocker(whiteBalanceSlider);
        whiteBalanceSlider->setValue(kelvin);
        whiteBalanceValueLabel->setText(QStringLiteral("%1 K").arg(whiteBalanceSlider->value()));
    }
    {
        const QSignalBlocker blocker(autoWhiteBalanceCheck);
        autoWhiteBalanceCheck->setChecked(uvcOpen()
                                              ? uvc->isWhiteBalanceAuto()
                                              : settings.value(autoWhiteBalanceKey, true).toBool());
    }
    whiteBalanceSlider->setEnabled(!autoWhiteBalanceCheck->isChecked());

    if (cameraManager) {
        const QSize resolution = cameraManager->currentResolution();
        const QSignalBlocker blocker(resolutionCombo);
        const int found = resolutionCombo->findData(resolution);
        if (found >= 0) {
            resolutionCombo->setCurrentIndex(found);
        } else if (resolution.isValid() && !resolution.isEmpty()) {
            // A resolution missing from the list, for instance 1600x1200, is appended and selected
            // so that the box shows what the camera really uses. On the next sync findData() finds
            // it, so it is not added twice.
            resolutionCombo->addItem(
                QStringLiteral("%1x%2").arg(resolution.width()).arg(resolution.height()),
                resolution);
            resolutionCombo->setCurrentIndex(resolutionCombo->count() - 1);
        }
    }

    syncLighting();
    updateUvcWarning();

    {
        const QSignalBlocker blocker(autoEyepieceCheck);
        autoEyepieceCheck->setChecked(decoder ? decoder->autoEyepieceRoi()
                                              : settings.value(autoEyepieceKey, true).toBool());
    }
    {
        const QSignalBlocker blocker(manualScanZoneCheck);
        manualScanZoneCheck->setChecked(settings.value(manualZoneKey, false).toBool());
    }
    if (decoder && showDiagnostics && decodedLabel && framesLabel)
        refreshDecoderStats();
}

// Works out which lighting button to check, starting from the stored mode and letting the running
// bracket controller correct it. The corrected mode is only displayed, not written back to the
// settings.
void SettingsDialog::syncLighting()
{
    int mode = QSettings().value(lightingModeKey, 0).toInt();
    // A stored mode outside the known ones reads as automatic.
    if (mode < -1 || mode > presetCount())
        mode = 0;
    // Remembers the preset that onCyclingToggled() goes back to when cycling is switched off; a
    // stored mode of 3 gives index 2.
    if (mode >= 1)
        lastPresetIndex = mode - 1;
    // With a live UVC camera the controller's state outranks the setting. If 0 is stored but
    // nothing is cycling and the current index is 1, mode becomes 2 and the second button is
    // checked. The clamp keeps an out-of-range index on an existing button.
    if (cameraRunning() && uvcOpen() && bracket) {
        if (bracket->isCycling())
            mode = 0;
        else if (mode == 0)
            mode = std::clamp(bracket->currentIndex() + 1, 1, presetCount());
    }
    updateLightingButtons(mode);
}

// Makes the check box and the preset buttons exclusive by deriving them all from one mode. Mode 2
// checks only the button at index 1, 0 only the check box, and -1 leaves everything unchecked.
void SettingsDialog::updateLightingButtons(int mode)
{
    {
        const QSignalBlocker blocker(autoLightingCheck);
        autoLightingCheck->setChecked(mode == 0);
    }
    for (int i = 0; i < presetButtons.size(); ++i) {
        const QSignalBlocker blocker(presetButtons.at(i));
        presetButtons.at(i)->setChecked(mode == i + 1);
    }
}

void SettingsDialog::updateUvcWarning()
{
    // The label is created late in buildUi(), so this check covers a call that comes before it
    // exists.
    if (!uvcWarnLabel)
        return;
    if (!cameraRunning()) {
        uvcWarnLabel->setText(QStringLiteral(
            "⚠ Камера не запущена — изменения сохранятся и применятся после нажатия «Старт»."));
        uvcWarnLabel->show();
    } else if (uvcOpen()) {
        uvcWarnLabel->hide();
    } else {
        uvcWarnLabel->setText(QStringLiteral(
            "⚠ Камера не поддерживает расширенное UVC-управление — настройки экспозиции и баланса "
            "белого применяются в базовом режиме драйвера."));
        uvcWarnLabel->show();
    }
}

// ---- Changes made by the operator

void SettingsDialog::stopCycling()
{
    if (bracket)
        bracket->setCycling(false);
}

void SettingsDialog::resumeFrameStack()
{
    // Lifts the suspension that onCyclingToggled() sets while exposures alternate; handlers that
    // end cycling call this along with stopCycling().
    if (decoder)
        decoder->setFrameStackSuspended(false);
}

// An exposure picked by hand overrides both cycling and presets, so cycling stops before the new
// value is sent, and mode -1 is shown and stored.
void SettingsDialog::onExposureChanged(int value)
{
    exposureValueLabel->setText(QString::number(value));
    stopCycling();
    updateLightingButtons(-1);
    resumeFrameStack();
    if (uvcOpen())
        uvc->setExposure(value, true);
    else if (cameraManager)
        cameraManager->setExposureCompensation(value);
    QSettings settings;
    settings.setValue(autoExposureKey, false);
    settings.setValue(exposureKey, value);
    settings.setValue(lightingModeKey, -1);
}

void SettingsDialog::onAutoExposureToggled(bool checked)
{
    exposureSlider->setEnabled(!checked);
    stopCycling();
    updateLightingButtons(-1);
    resumeFrameStack();
    // The second argument is the inverse of the check box: turning automatic off sends the
    // slider's value as a manual exposure, and turning it on passes false.
    if (uvcOpen())
        uvc->setExposure(exposureSlider->value(), !checked);
    else if (cameraManager)
        cameraManager->setAutoExposure(checked);
    QSettings settings;
    settings.setValue(autoExposureKey, checked);
    settings.setValue(lightingModeKey, -1);
}

void SettingsDialog::onWhiteBalanceChanged(int value)
{
    whiteBalanceValueLabel->setText(QStringLiteral("%1 K").arg(value));
    if (uvcOpen())
        uvc->setWhiteBalance(value);
    else if (cameraManager)
        cameraManager->setColorTemperature(value);
    QSettings().setValue(whiteBalanceKey, value);
}

void SettingsDialog::onAutoWhiteBalanceToggled(bool checked)
{
    whiteBalanceSlider->setEnabled(!checked);
    if (uvcOpen()) {
        uvc->setWhiteBalanceAuto(checked);
        // Leaving automatic mode sends the slider's temperature again, so the camera takes up the
        // value the dialog displays.
        if (!checked)
            uvc->setWhiteBalance(whiteBalanceSlider->value());
    }
    QSettings().setValue(autoWhiteBalanceKey, checked);
}

void SettingsDialog::onResolutionChanged(int index)
{
    // The index is -1 when the combo box has no selection, and there is then no size to send.
    if (index >= 0 && cameraManager)
        cameraManager->setResolution(resolutionCombo->itemData(index).toSize());
}

void SettingsDialog::refreshDecoderStats()
{
    if (!decoder || !decodedLabel || !framesLabel)
        return;
    // The labels are rebuilt from the decoder's counters on every call, so a skipped tick loses
    // nothing.
    decodedLabel->setText(QString::number(decoder->decodes()));
    // dropRatio() is scaled to a percentage that selects the colour and is printed without
    // decimals: a ratio of 0.123 shows as 12%.
    const double percent = 100.0 * decoder->dropRatio();
    const auto dispatch = [this](dmx::PreprocessStrategy strategy) {
        return QString::number(decoder->strategyDispatches(int(strategy)));
    };
    // The label wraps between fields only: "R/E/B/D/L" would otherwise break at a slash.
    framesLabel->setText(
        QStringLiteral(
            "<nobr>recv=%1</nobr>  <nobr>proc=%2</nobr>  <nobr><span "
            "style='color:%3;'>dropped=%4 (%5%)</span></nobr><br>"
            "<nobr>fast=%6</nobr>  <nobr>candidates=%7</nobr>  "
            "<nobr>fallback=%8</nobr>  <nobr>dispatch R/E/B/D/L=%9/%10/%11/%12/%13</nobr>"
            "<br><nobr>modules=%14</nobr>  <nobr>fusion=%15/%16</nobr>  "
            "<nobr>rejected=%17</nobr>")
            .arg(QString::number(decoder->framesReceived()),
                 QString::number(decoder->framesProcessed()), dropColour(percent),
                 QString::number(decoder->framesDropped()), QString::number(percent, 'f', 0),
                 QString::number(decoder->fastAttempts()),
                 QString::number(decoder->fastCandidates()),
                 QString::number(decoder->fallbackBatches()),
                 dispatch(dmx::PreprocessStrategy::Raw))
            .arg(dispatch(dmx::PreprocessStrategy::Elongated),
                 dispatch(dmx::PreprocessStrategy::BrightROI),
                 dispatch(dmx::PreprocessStrategy::DeGlare),
                 dispatch(dmx::PreprocessStrategy::LibDmtx),
                 QString::number(decoder->moduleObservations()),
                 QString::number(decoder->fusionAttempts()), QString::number(decoder->fusionHits()),
                 QString::number(decoder->fusionRejected())));
}

// Applies a preset by the best route available: the bracket controller, then direct UVC exposure
// and gain, then the camera manager, which gets exposure only. With no camera running the choice
// is just displayed and stored. onCyclingToggled() also calls this to leave automatic mode.
void SettingsDialog::onPresetButtonClicked(int presetIndex)
{
    const auto &presets = ExposureBracketController::presets();
    if (presetIndex < 0 || presetIndex >= presets.size())
        return;
    const ExposurePreset &preset = presets.at(presetIndex);
    lastPresetIndex = presetIndex;
    if (cameraRunning()) {
        if (uvcOpen()) {
            if (bracket) {
                bracket->applyPreset(presetIndex);
            } else {
                uvc->setExposure(preset.exposure, true);
                uvc->setGain(preset.gain, true);
            }
        } else {
            stopCycling();
            cameraManager->setAutoExposure(false);
            cameraManager->setExposureCompensation(preset.exposure);
        }
    } else {
        stopCycling();
    }
    {
        // Blocked because onAutoExposureToggled() would store mode -1 and clear the preset that is
        // being selected.
        const QSignalBlocker blocker(autoExposureCheck);
        autoExposureCheck->setChecked(false);
    }
    exposureSlider->setEnabled(true);
    setExposureSlider(preset.exposure);
    resumeFrameStack();
    // Clicking a checkable button that is already checked unchecks it, so the state is set again
    // here; preset index 0 is shown and stored as mode 1.
    updateLightingButtons(presetIndex + 1);
    QSettings settings;
    settings.setValue(autoExposureKey, false);
    settings.setValue(exposureKey, preset.exposure);
    settings.setValue(lightingModeKey, presetIndex + 1);
}

// Switching off applies the last used preset, so the camera ends on a definite exposure. Switching
// on starts cycling only with a running camera and an open UVC control, but mode 0 is stored
// either way.
void SettingsDialog::onCyclingToggled(bool checked)
{
    if (!checked) {
        onPresetButtonClicked(std::clamp(lastPresetIndex, 0, presetCount() - 1));
        return;
    }
    const bool live = cameraRunning() && uvcOpen();
    if (bracket) {
        bracket->setBurstLevel(0);
        bracket->setCycling(live);
    }
    {
        const QSignalBlocker blocker(autoExposureCheck);
        autoExposureCheck->setChecked(false);
    }
    exposureSlider->setEnabled(true);
    // While live, the slider shows the step the controller is on; otherwise it shows the first
    // preset's exposure.
    setExposureSlider(live && bracket ? bracket->currentExposure()
                                      : ExposureBracketController::presets().first().exposure);
    updateLightingButtons(0);
    QSettings settings;
    settings.setValue(autoExposureKey, false);
    settings.setValue(lightingModeKey, 0);
    // Evaluated after setCycling(), because the frame stack is suspended only if the controller
    // reports that it is cycling. In the other cases this call lifts an earlier suspension.
    if (decoder)
        decoder->setFrameStackSuspended(live && bracket && bracket->isCycling());
}

void SettingsDialog::onAutoEyepieceRoiToggled(bool checked)
{
    if (decoder)
        decoder->setAutoEyepieceRoi(checked);
    QSettings().setValue(autoEyepieceKey, checked);
}

void SettingsDialog::onManualRoiEnabledToggled(bool checked)
{
    // Stored before the signal goes out, so a directly connected receiver that reads the setting
    // already finds the new value.
    QSettings().setValue(manualZoneKey, checked);
    emit manualRoiEnabledChanged(checked);
}

// ---- Size

void SettingsDialog::fitToContents()
{
    auto *dialogLayout = layout();
    if (!dialogLayout || !scrollArea || !scrollContent || !scrollContent->layout())
        return;
    QLayout *contentLayout = scrollContent->layout();
    // Activating both layouts first brings pending changes, such as a label just shown or hidden,
    // into the size hints read below.
    dialogLayout->activate();
    contentLayout->activate();

    const QMargins margins = dialogLayout->contentsMargins();
    const QScrollBar *bar = scrollArea->verticalScrollBar();
    // Everything beside the content: the side margins, room for the vertical scroll bar and 4
    // spare pixels. With margins of 12 and a 17-pixel bar that makes 45.
    const int extra = margins.left() + margins.right() + (bar ? bar->sizeHint().width() : 12) + 4;

    // The width starts at 480 or more, and the screen limit below can reduce it, though not under
    // 420. An available width of 500 gives a limit of 450, while 400 gives 360, which is raised to
    // 420.
    int width = std::max({minimumDialogWidth, scrollContent->sizeHint().width() + extra, 480});
    QScreen *display = screen();
    if (!display && parentWidget())
        display = parentWidget()->screen();
    if (!display)
        display = QGuiApplication::primaryScreen();
    if (display)
        width =
            std::min(width, std::max(minimumDialogWidth,
                                     int(std::lround(display->availableGeometry().width() * 0.9))));

    // Word-wrapped labels grow taller as they get narrower, so the height is computed for the
    // width chosen above, less the extras and never for less than 200.
    const int contentHeight = contentLayout->hasHeightForWidth()
                                  ? contentLayout->heightForWidth(std::max(width - extra, 200))
                                  : scrollContent->sizeHint().height();
    const int buttonHeight = closeButton ? closeButton->sizeHint().height() : 32;
    int height = margins.top() + margins.bottom() + dialogLayout->spacing() + buttonHeight +
                 contentHeight + 4;
    // Taller content is left to the scroll area: the dialog takes at most 85 percent of the
    // available height, 653 of 768 for example, but that limit does not fall below 320.
    if (display)
        height = std::min(
            height, std::max(320, int(std::lround(display->availableGeometry().height() * 0.85))));
    resize(width, height);
}

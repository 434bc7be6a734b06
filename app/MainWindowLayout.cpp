// The central area, toolbar, service menu, control states and the status bar's frame-rate line.

#include "app/CameraComboBox.h"
#include "app/FieldLineLabel.h"
#include "app/MainWindow.h"
#include "app/ResultWidget.h"
#include "app/ScannerWidget.h"
#include "platform/PlatformAdvice.h"
#include "vision/SceneLifecycle.h"

#include <algorithm>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

namespace {

const QString secondaryTextStyle = QStringLiteral("color: #6E5E54;");

// The style sheet picks a button's look by "kind"; a change needs a re-polish.
void setButtonKind(QPushButton *button, const QString &kind)
{
    // updateControls() comes here often, and re-polishing a button whose look is unchanged would
    // be wasted work.
    if (button->property("kind").toString() == kind)
        return;
    button->setProperty("kind", kind);
    // Qt does not evaluate property selectors again when a property changes; taking the style off
    // and putting it back forces that.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

// One complete state of the capture button. The texts are UTF-8 literals and are decoded as such
// when applied; kind is plain ASCII and matches the style sheet.
struct CaptureButtonLook
{
    const char *text;
    const char *kind;
    bool enabled;
    const char *toolTip;
};

} // namespace

void MainWindow::setupCentralArea()
{
    stack = new QStackedWidget(this);
    scannerPage = new ScannerWidget(this);
    resultPage = new ResultWidget(this);
    // The order fixes the page numbers used elsewhere: the scanner page is 0, the result page 1.
    // Swapping these lines would make the camera code restart on the wrong page.
    stack->addWidget(scannerPage);
    stack->addWidget(resultPage);
    setCentralWidget(stack);

    statusLabel = new QLabel(QStringLiteral("Готов"), this);
    // With the Ignored policy a long status cannot force the window wider; setStatusText()
    // reserves the space it needs through the minimum width.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLabel->setMinimumWidth(0);
    statusBar()->addWidget(statusLabel, 1);

    // The service labels give way by whole fields, so the operator's status always shows whole.
    tunerLabel = new FieldLineLabel(this);
    tunerLabel->setStyleSheet(QStringLiteral("color: #6E5E54; font-family: Consolas, monospace;"));
    tunerLabel->setTextFormat(Qt::PlainText);
    tunerLabel->hide();
    statusBar()->addPermanentWidget(tunerLabel);

    fpsLabel = new FieldLineLabel(this);
    fpsLabel->setObjectName(QStringLiteral("fpsLabel"));
    fpsLabel->setStyleSheet(secondaryTextStyle);
    // frameRateLine() puts coloured spans into its fields, so this label needs rich text, unlike
    // the tuner's.
    fpsLabel->setTextFormat(Qt::RichText);
    fpsLabel->setVisible(diagnosticsVisible);
    statusBar()->addPermanentWidget(fpsLabel);
}

// Creates the toolbar's controls and then connects them. The service button gets its menu later,
// in setupServiceMenu(), which therefore has to run after this method.
void MainWindow::setupToolbar()
{
    QToolBar *toolbar = addToolBar(QStringLiteral("Управление"));
    toolbar->setMovable(false);

    auto *cameraCaption = new QLabel(QStringLiteral("Камера:"), toolbar);
    cameraCaption->setStyleSheet(
        QStringLiteral("color: #6E5E54; padding-left: 2px; padding-right: 2px;"));
    toolbar->addWidget(cameraCaption);

    // The first callback reads the camera list again; the second tells the operator for 2.5
    // seconds that there is none.
    cameraCombo = new CameraComboBox(
        [this] {
            if (!closing)
                refreshCameraList(false);
        },
        [this] {
            statusBar()->showMessage(
                QStringLiteral("Камеры не обнаружены — проверьте USB-подключение"), 2500);
        },
        toolbar);
    cameraCombo->setObjectName(QStringLiteral("cameraCombo"));
    cameraCombo->setPlaceholderText(QStringLiteral("Камера не найдена"));
    // Narrower than the camera names when the window is narrow (the combo elides them), so the
    // toolbar keeps every control in one row down to the window's minimum width.
    cameraCombo->setMinimumWidth(120);
    cameraCombo->setMaximumWidth(300);
    toolbar->addWidget(cameraCombo);

    captureToggleBtn = new QPushButton(QStringLiteral("Старт"), toolbar);
    captureToggleBtn->setObjectName(QStringLiteral("captureToggleBtn"));
    // Set directly, as the button has not been shown yet; later changes go through
    // setButtonKind().
    captureToggleBtn->setProperty("kind", QStringLiteral("primary"));
    captureToggleBtn->setMinimumWidth(104);
    toolbar->addWidget(captureToggleBtn);

    // The empty widget takes up all spare width and so pushes the two buttons after it to the
    // right edge.
    auto *spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    spacer->setStyleSheet(QStringLiteral("background: transparent;"));
    toolbar->addWidget(spacer);

    settingsBtn = new QPushButton(QStringLiteral("Настройки"), toolbar);
    settingsBtn->setObjectName(QStringLiteral("settingsBtn"));
    settingsBtn->setToolTip(QStringLiteral("Параметры камеры и освещения"));
    toolbar->addWidget(settingsBtn);

    serviceBtn = new QPushButton(QStringLiteral("Сервис"), toolbar);
    serviceBtn->setObjectName(QStringLiteral("serviceBtn"));
    serviceBtn->setProperty("kind", QStringLiteral("menu"));
    serviceBtn->setToolTip(QStringLiteral("Обновления, диагностика и сведения о программе"));
    toolbar->addWidget(serviceBtn);

    // A combo with placeholder text can stay without a current row when rows are added, so the
    // first one is chosen explicitly.
    connect(cameraCombo->model(), &QAbstractItemModel::rowsInserted, this,
            [this] { selectFirstRowIfUnset(); }); // 3
    // This signal also fires for changes made by code, which is why rebuildCameraCombo() blocks
    // it.
    connect(cameraCombo, &QComboBox::currentIndexChanged, this,
            &MainWindow::onCameraSelected); // 4
    connect(captureToggleBtn, &QPushButton::clicked, this,
            &MainWindow::onCaptureToggleClicked);                                      // 5
    connect(settingsBtn, &QPushButton::clicked, this, &MainWindow::onSettingsClicked); // 6
}

// Builds the menu and attaches it to the service button, which must exist already.
void MainWindow::setupServiceMenu()
{
    serviceMenu = new QMenu(this);
    checkUpdatesAction = serviceMenu->addAction(QStringLiteral("Проверить обновления..."));
    serviceMenu->addSeparator();
    diagnosticsAction = serviceMenu->addAction(QStringLiteral("Показывать диагностику"));
    diagnosticsAction->setCheckable(true);
    // Done before toggled is connected, so restoring the saved state does not count as a click by
    // the operator.
    diagnosticsAction->setChecked(diagnosticsVisible);
    serviceMenu->addSeparator();
    aboutAction = serviceMenu->addAction(QStringLiteral("О программе"));
    serviceBtn->setMenu(serviceMenu);

    connect(checkUpdatesAction, &QAction::triggered, this,
            &MainWindow::onCheckUpdatesClicked); // 7
    connect(diagnosticsAction, &QAction::toggled, this,
            [this](bool on) { setDiagnosticsVisible(on); });                      // 8
    connect(aboutAction, &QAction::triggered, this, &MainWindow::onAboutClicked); // 9
}

// Derives the look of all controls from the present state and keeps none of its own, so it can be
// called after any change, and repeatedly. It leaves the status text alone.
void MainWindow::updateControls()
{
    const bool hasSelection = hasCameraSelection();
    const bool startingOrActive = cameraManager && cameraManager->isStartingOrActive();
    const bool stopping = cameraManager && cameraManager->state() == CameraState::Stopping;

    if (cameraCombo) {
        // Stays usable while the camera runs, as onCameraSelected() handles the switch; only a
        // mandatory update locks it.
        cameraCombo->setEnabled(!mandatoryUpdatePending);
        cameraCombo->setToolTip(
            hasSelection
                ? QStringLiteral("%1\nВыбор камеры (можно переключить во время работы)")
                      .arg(cameraCombo->currentText())
                : QStringLiteral("Камера не найдена. Подключите USB-камеру или нажмите для "
                                 "обновления списка."));
    }
    updateCaptureButton(stopping, startingOrActive, hasSelection);
    updateOverlay(startingOrActive, hasSelection);
    updateStatusBar();
}

void MainWindow::updateCaptureButton(bool stopping, bool startingOrActive, bool hasSelection)
{
    if (!captureToggleBtn)
        return;
    static const CaptureButtonLook stoppingLook{"Остановка...", "stop", false,
                                                "Остановка камеры..."};
    static const CaptureButtonLook runningLook{"Стоп", "stop", true, "Остановить сканирование"};
    static const CaptureButtonLook checkingLook{"Проверка...", "primary", false,
                                                "Проверка обновлений перед запуском..."};
    static const CaptureButtonLook mandatoryLook{"Старт", "primary", false,
                                                 "Требуется обязательное обновление"};
    static const CaptureButtonLook noCameraLook{"Старт", "primary", false,
                                                "Подключите камеру для начала сканирования"};
    static const CaptureButtonLook readyLook{"Старт", "primary", true, "Запустить сканирование"};

    // The first match wins, so the order matters. A running camera shows the stop button even with
    // a mandatory update pending, or the operator could not stop it; a pending update in turn
    // hides the missing camera.
    const CaptureButtonLook &look = stopping                   ? stoppingLook
                                    : startingOrActive         ? runningLook
                                    : awaitingCheckBeforeStart ? checkingLook
                                    : mandatoryUpdatePending   ? mandatoryLook
                                    : !hasSelection            ? noCameraLook
                                                               : readyLook;
    const QString text = QString::fromUtf8(look.text);
    // Setting the same text again would only cause a needless layout pass.
    if (captureToggleBtn->text() != text)
        captureToggleBtn->setText(text);
    setButtonKind(captureToggleBtn, QString::fromLatin1(look.kind));
    captureToggleBtn->setEnabled(look.enabled);
    captureToggleBtn->setToolTip(QString::fromUtf8(look.toolTip));
}

// Picks one overlay by priority: a running camera first, then a missing one, a mandatory update,
// the last error, and finally the ready state. An old error is therefore not shown while no camera
// is selected.
void MainWindow::updateOverlay(bool startingOrActive, bool hasSelection)
{
    if (!scannerPage)
        return;
    if (startingOrActive) {
        scannerPage->setOverlayState(ScannerWidget::Starting);
    } else if (!hasSelection && !refusedCameraNodes.isEmpty()) {
        // The text is filled in before the state that shows it. With no hint available value(0)
        // gives an empty string rather than failing.
        scannerPage->setErrorOverlayText(
            QStringLiteral("%1: %2").arg(platform::cameraAccessBlockedStatus(),
                                         refusedCameraNodes.join(", ")),
            platform::cameraAccessHints().value(0));
        scannerPage->setOverlayState(ScannerWidget::CameraError);
    } else if (!hasSelection) {
        scannerPage->setOverlayState(ScannerWidget::NoCamera);
    } else if (mandatoryUpdatePending) {
        scannerPage->setOverlayState(ScannerWidget::Paused);
    } else if (lastCameraError) {
        // The card has room for one step, so it shows the first hint, or the message itself when
        // there are none.
        const UserFacingError guidance = cameraErrorGuidance(*lastCameraError);
        const QString firstStep =
            guidance.hints.isEmpty() ? guidance.message : guidance.hints.first();
        scannerPage->setErrorOverlayText(
            guidance.message,
            QStringLiteral("%1\nНажмите «Старт», чтобы попробовать снова.").arg(firstStep));
        scannerPage->setOverlayState(ScannerWidget::CameraError);
    } else {
        scannerPage->setOverlayState(ScannerWidget::Ready);
    }
}

// The status text claims the width of its whole text (at most half the window); the label's
// policy still lets the window shrink and the diagnostics labels yield first.
void MainWindow::setStatusText(const QString &text)
{
    statusLabel->setText(text);
    constexpr int paddingAndMargin = 16;
    const int textWidth = statusLabel->fontMetrics().horizontalAdvance(text) + paddingAndMargin;
    // In a window 1000 pixels wide a text of 300 pixels reserves 316, while one of 700 would need
    // 716 and is held to 500. The width is worked out when the text is set, not when the window is
    // resized.
    statusLabel->setMinimumWidth(std::min(textWidth, width() / 2));
}

// Fetches the figures and leaves their formatting to frameRateLine(). Without a scene lifecycle it
// passes null, and the scene fields are left out.
void MainWindow::updateStatusBar()
{
    if (!fpsLabel || !cameraManager)
        return;
    const FrameRateLine line =
        frameRateLine(cameraManager->currentFps(), cameraManager->isCapturing(), diagnosticsVisible,
                      decoder ? decoder->dropRatio() : 0.0,
                      sceneLifecycle ? &sceneLifecycle->metrics() : nullptr);
    fpsLabel->setFields(line.fields);
    fpsLabel->setVisible(line.visible);
}

// Depends on its arguments only. The result holds the joined text, the visibility and the separate
// fields, which the label needs in order to drop whole fields when space is short.
FrameRateLine frameRateLine(double fps, bool capturing, bool diagnostics, double dropRatio,
                            const SceneMetrics *scene)
{
    QStringList fields;
    if (!diagnostics) {
        // Less than 0.05 would be printed as 0.0, so the line stays hidden until there is a rate
        // worth showing.
        if (!capturing || fps < 0.05)
            return {};
        fields = {QStringLiteral("Камера: %1 fps").arg(fps, 0, 'f', 1)};
        return {fields.join(QString()), true, fields};
    }
    const double drop = dropRatio * 100.0;
    // Both limits are exclusive: a ratio of 0.62 gives 62 and the middle colour, while exactly 50
    // still counts as good and exactly 80 still as middling.
    const QString dropColour = drop > 80.0   ? QStringLiteral("#7A1F2B")
                               : drop > 50.0 ? QStringLiteral("#8A5000")
                                             : QStringLiteral("#3A7A3A");
    // With diagnostics on, the line is shown even when nothing is being captured.
    fields = {QStringLiteral("Камера: %1 fps").arg(fps, 0, 'f', 1),
              QStringLiteral(" · <span style='color:%1;'>пропуск %2%</span>")
                  .arg(dropColour)
                  .arg(drop, 0, 'f', 0)};
    if (scene) {
        // The span opened in this first field is closed by the last one added below, so fields
        // inserted between them share its colour.
        fields
            << QStringLiteral(" · <span style='color:#6E5E54;'>edge %1").arg(scene->edge, 0, 'f', 3)
            << QStringLiteral(" mot %1[%2|%3]")
                   .arg(scene->motion, 0, 'f', 1)
                   .arg(scene->motionLow, 0, 'f', 1)
                   .arg(scene->motionHigh, 0, 'f', 1)
            << QStringLiteral(" foc %1[%2]")
                   .arg(scene->focus, 0, 'f', 0)
                   .arg(scene->focusThreshold, 0, 'f', 0);
        // Shown only until the baseline holds 30 samples: at 12 the line contains (cal:12), and
        // from 30 on the field disappears.
        if (scene->baselineN < 30)
            fields << QStringLiteral(" (cal:%1)").arg(scene->baselineN);
        fields << QStringLiteral("</span>");
    }
    return {fields.join(QString()), true, fields};
}

// Gives an empty string when no row is current. The id comes from the same role that
// rebuildCameraCombo() fills, and queueRestartFor() compares against it to notice a changed
// selection.
QString MainWindow::currentCameraId() const
{
    if (!cameraCombo || cameraCombo->currentIndex() < 0)
        return QString();
    return cameraCombo->currentData(Qt::UserRole).toString();
}

#pragma once

#include "MainWindowTestSupport.h"

#include "app/ResultWidget.h"
#include "camera/ExposureBracketController.h"
#include "logging/Redaction.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include <functional>

// The scan flow's view of the window: pages, lighting mode, handlers that tests drive directly.
class MainWindowFlowAccess
{
public:
    explicit MainWindowFlowAccess(MainWindow &window) : w(window) {}

    ResultWidget *result() const { return w.resultPage; }
    FieldLineLabel *tunerLabel() const { return w.tunerLabel; }
    QStatusBar *statusBar() const { return w.statusBar(); }
    ExposureBracketController *bracket() const { return w.bracketController; }
    UvcCameraControl *uvc() const { return w.uvcControl; }
    int lightingMode() const { return w.lightingModeIndex; }
    void setLightingModeMember(int mode) { w.lightingModeIndex = mode; }
    bool closing() const { return w.closing; }

    void startCapture() { w.onStartCapture(); }
    void stopCapture() { w.onStopCapture(); }
    void reportError(const CameraErrorInfo &info) { w.onCameraErrorDetailed(info); }
    void setLightingMode(int index) { w.setLightingMode(index); }
    void openSettings() { w.onSettingsClicked(); }
    void backToScan() { w.onBackToScan(); }
    void verify(const QString &code) { w.onVerifyBarcode(code); }
    void barcodeFound(const QString &code, const QImage &frame) { w.onBarcodeFound(code, frame); }
    void beginSession() { w.beginScanSession(); }
    QString caption() const { return w.lightingModeCaption(); }

private:
    MainWindow &w;
};

namespace windowtest {

// A session id as the log holds it: ids with a group of eight or more decimal digits are
// masked by the log's redaction like any long number.
inline QString logged(const QString &sessionId)
{
    return logging::redactText(sessionId);
}

// What a modal box showed, read by `whenBoxShows` before it answers it.
struct SeenBox
{
    bool shown = false;
    QString text;
    QString informative;
    QString details;
    QStringList buttons;
    QString defaultButton;
};

// Once the event loop runs a modal QMessageBox, records it and clicks the button with the
// given text (none: closes it by rejecting).
inline void whenBoxShows(SeenBox &seen, const QString &click = QString())
{
    QTimer::singleShot(0, [&seen, click] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen.shown = true;
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.details = box->detailedText();
        // Sorted: the platform's button layout decides the order on screen. The details
        // toggle is the box's own.
        for (QAbstractButton *button : box->buttons())
            if (!button->text().startsWith(QStringLiteral("Подробнее")))
                seen.buttons.append(button->text());
        seen.buttons.sort();
        if (box->defaultButton())
            seen.defaultButton = box->defaultButton()->text();
        for (QAbstractButton *button : box->buttons()) {
            if (!click.isEmpty() && button->text() == click) {
                button->click();
                return;
            }
        }
        box->reject();
    });
}

} // namespace windowtest

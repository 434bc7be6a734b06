// Renders the views in each of their states to PNG files so reviewers can look at them without
// a camera: the camera-state cards, the live picture with each kind of detection hint, the scan
// zone while drawn and when set, the result page and a user error box.

#include "app/ResultWidget.h"
#include "app/ScannerWidget.h"
#include "app/Startup.h"
#include "app/StyleSheet.h"
#include "app/boxes/MessageBoxes.h"
#include "camera/CameraErrorInfo.h"
#include "common/LiveViewFrame.h"

#include <QAbstractButton>
#include <QCamera>
#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>

#include <cstdio>

namespace {

QDir outputDir;
int failures = 0;

void save(QWidget &widget, const QString &name)
{
    const QString path = outputDir.filePath(name + QStringLiteral(".png"));
    if (widget.grab().save(path)) {
        std::printf("%s\n", qPrintable(path));
    } else {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
    }
}

// Shown (offscreen) like in the window, so pending resize events do not end a drag mid-way.
void showOffscreen(QWidget &widget, QSize size = QSize(1024, 640))
{
    widget.resize(size);
    widget.show();
    QApplication::processEvents();
}

void sendMouse(QWidget &widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::MouseButtons held)
{
    QMouseEvent event(type, QPointF(pos), widget.mapToGlobal(QPointF(pos)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

DetectionGeometryHint hintFor(const testkit::LiveViewFrame &live, int kind)
{
    static const char *const labels[] = {"DM clean %1", "DM geometry %1", "DM rejected %1"};
    DetectionGeometryHint hint;
    hint.corners = live.corners;
    hint.kind = kind;
    hint.label = QString::fromLatin1(labels[kind]).arg(QStringLiteral("16x16"));
    return hint;
}

void renderCards()
{
    const struct
    {
        int state;
        const char *name;
    } cards[] = {{ScannerWidget::NoCamera, "card_no_camera"},
                 {ScannerWidget::Ready, "card_ready"},
                 {ScannerWidget::Starting, "card_starting"},
                 {ScannerWidget::Paused, "card_paused"},
                 {ScannerWidget::CameraError, "card_camera_error"}};
    for (const QSize size : {QSize(1024, 640), QSize(320, 240)}) {
        for (const auto &card : cards) {
            ScannerWidget view;
            view.resize(size);
            view.setOverlayState(card.state);
            save(view, QStringLiteral("%1_%2x%3")
                           .arg(QLatin1StringView(card.name))
                           .arg(size.width())
                           .arg(size.height()));
        }
    }
    ScannerWidget view;
    view.resize(1024, 640);
    view.setOverlayState(ScannerWidget::CameraError);
    view.setErrorOverlayText(QStringLiteral("Камера занята другим приложением"),
                             QStringLiteral("Закройте Skype, Zoom или другую программу, которая "
                                            "использует камеру, и нажмите «Старт»"));
    save(view, QStringLiteral("card_camera_error_custom_1024x640"));
}

void renderLive(const testkit::LiveViewFrame &live)
{
    const char *const names[] = {"live_hint_clean", "live_hint_geometry", "live_hint_rejected"};
    for (int kind = 0; kind < 3; ++kind) {
        ScannerWidget view;
        view.resize(1024, 640);
        view.setDiagnosticHintsVisible(kind == 2);
        view.displayFrame(live.frame);
        view.setDetectionGeometry(hintFor(live, kind));
        save(view, QLatin1StringView(names[kind]));
    }
    ScannerWidget plain;
    plain.resize(1024, 640);
    plain.displayFrame(live.frame);
    save(plain, QStringLiteral("live_no_hint"));

    // 4:3 frame in a wide widget: letterboxed left and right.
    const testkit::LiveViewFrame narrow = testkit::liveViewFrame(QSize(1280, 960), -8, 16);
    ScannerWidget boxed;
    boxed.resize(1024, 640);
    boxed.displayFrame(narrow.frame);
    boxed.setDetectionGeometry(hintFor(narrow, 0));
    save(boxed, QStringLiteral("live_letterboxed_hint_clean"));
}

void renderZones(const testkit::LiveViewFrame &live)
{
    ScannerWidget view;
    showOffscreen(view);
    view.setManualZoneEnabled(true);
    view.displayFrame(live.frame);
    // Drawing: pressed and moved, not yet released.
    sendMouse(view, QEvent::MouseButtonPress, {300, 160}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, {700, 470}, Qt::NoButton, Qt::LeftButton);
    save(view, QStringLiteral("zone_drawing"));
    sendMouse(view, QEvent::MouseButtonRelease, {700, 470}, Qt::LeftButton, Qt::NoButton);
    save(view, QStringLiteral("zone_set"));
    sendMouse(view, QEvent::MouseMove, {320, 146}, Qt::NoButton, Qt::NoButton);
    save(view, QStringLiteral("zone_caption_hovered"));
    sendMouse(view, QEvent::MouseMove, {800, 500}, Qt::NoButton, Qt::NoButton);
    view.setDetectionGeometry(hintFor(live, 0));
    save(view, QStringLiteral("zone_set_with_hint_clean"));

    // Set zones whose caption has to find room.
    const struct
    {
        QRect zone;
        int hintKind; // -1: no hint
        const char *name;
    } placed[] = {// The hint's label would cover the caption: it moves below it.
                  {QRect(797, 418, 700, 500), 1, "zone_caption_moves_hint_label"},
                  // A zone at the image's top edge: its caption goes inside.
                  {QRect(200, 0, 900, 500), -1, "zone_at_top_edge"},
                  // A small zone near the top edge: the short caption sits below it.
                  {QRect(100, 0, 120, 60), -1, "zone_small_at_top"}};
    for (const auto &place : placed) {
        ScannerWidget zoned;
        showOffscreen(zoned);
        zoned.setManualZoneEnabled(true);
        zoned.displayFrame(live.frame);
        zoned.setScanZone(place.zone);
        if (place.hintKind >= 0)
            zoned.setDetectionGeometry(hintFor(live, place.hintKind));
        save(zoned, QLatin1StringView(place.name));
    }
}

// In a main window, whose ivory background the style sheet gives, as the page sits in the
// product; wide (side by side) and at the window's minimum width (stacked).
void renderResult(const testkit::LiveViewFrame &live)
{
    QMainWindow host;
    host.setMinimumWidth(660); // as the main window allows
    auto *page = new ResultWidget(&host);
    host.setCentralWidget(page);
    host.resize(1024, 640);
    page->setResult(QStringLiteral("6431234567890123"), live.frame);
    host.show();
    QApplication::processEvents();
    save(host, QStringLiteral("result_page"));
    if (auto *copy = page->findChild<QPushButton *>(QStringLiteral("copyCodeBtn")))
        copy->click();
    QApplication::processEvents();
    save(host, QStringLiteral("result_page_copied"));
    host.resize(660, 640);
    QApplication::processEvents();
    save(host, QStringLiteral("result_page_narrow"));
    host.resize(1024, 640);
    page->setResult(QStringLiteral("6431234567890123"), QImage());
    QApplication::processEvents();
    save(host, QStringLiteral("result_page_no_snapshot"));
}

void renderErrorBox()
{
    // A refused camera as this build explains it, with this platform's advice.
    const CameraErrorInfo info = classifyCameraError(
        QCamera::CameraError,
        QStringLiteral("Permission denied: cannot open '/dev/video0' (Permission denied)"), true,
        CameraConsent::Allow, QStringLiteral("USB2.0 Microscope"));
    const UserFacingError error = cameraErrorGuidance(info);
    QMessageBox *box =
        makeUserErrorBox(nullptr, QMessageBox::Critical, error, QMessageBox::Ok, QMessageBox::Ok);
    box->show();
    QApplication::processEvents();
    save(*box, QStringLiteral("error_box"));
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::ActionRole)
            button->click(); // the details button
    }
    QApplication::processEvents();
    box->adjustSize();
    save(*box, QStringLiteral("error_box_details"));
    delete box;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The product's look: the light scheme and the application style sheet, as at start-up.
    applyLightColourScheme(app);
    applyApplicationStyle(app);
    outputDir = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    if (!outputDir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outputDir.path()));
        return 1;
    }
    const testkit::LiveViewFrame live = testkit::liveViewFrame();
    renderCards();
    renderLive(live);
    renderZones(live);
    renderResult(live);
    renderErrorBox();
    return failures == 0 ? 0 : 1;
}

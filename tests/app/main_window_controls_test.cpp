// What the window shows: the start button's rows, the overlay, the frame-rate line at its
// thresholds, the style sheet and its icons, and the about box.

#include "MainWindowTestSupport.h"

#include "app/AboutDialog.h"
#include "app/Startup.h"
#include "app/StyleSheet.h"
#include "camera/testing/CameraTimers.h"
#include "telemetry/ServerSettings.h"
#include "vision/SceneLifecycle.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// One window state and the button it must produce. Rows may set several conditions at once, and
// the expected text then shows which of them wins.
struct ButtonRow
{
    const char *name;
    bool camera;     // a camera is listed
    int cameraPhase; // 0 idle, 1 running, 2 stopping
    bool awaitingCheck;
    bool mandatory;
    QString text;
    QString kind;
    bool enabled;
    QString toolTip;
};

class CaptureButtonRows : public ::testing::TestWithParam<ButtonRow>
{};

// Brings the window into the row's state step by step. The flags are set after the click because
// either of them leaves the button of an idle window disabled, as the AwaitingCheck and Mandatory
// rows show, and the capture could then not be started through it.
TEST_P(CaptureButtonRows, FirstMatchingRowDecides)
{
    const ButtonRow &row = GetParam();
    Rig rig;
    FakeCameraDevice device = FakeCameraDeviceList::microscope(firstId);
    // The fake never confirms a stop, so the manager stays in Stopping while the button is
    // checked; the stop timer fired at the end of the test is what gets it out.
    device.stopResponse = FakeResponse::Never;
    if (row.camera)
        rig.cameras->addDevice(device);
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    if (row.cameraPhase >= 1)
        access.clickCapture();
    if (row.cameraPhase == 2) {
        window.cameraManagerForTesting()->stopCapture();
        ASSERT_EQ(window.cameraManagerForTesting()->state(), CameraState::Stopping);
    }
    access.setAwaitingCheckBeforeStart(row.awaitingCheck);
    access.setMandatoryUpdatePending(row.mandatory);
    access.updateControls();

    QPushButton *button = access.captureButton();
    EXPECT_EQ(button->text(), row.text);
    EXPECT_EQ(button->property("kind").toString(), row.kind);
    EXPECT_EQ(button->isEnabled(), row.enabled);
    EXPECT_EQ(button->toolTip(), row.toolTip);
    // The combo follows the mandatory update alone: it is locked in the Stopping row but stays
    // usable in the Running and NoCamera rows.
    EXPECT_EQ(access.combo()->isEnabled(), !row.mandatory);

    if (row.cameraPhase == 2) // let the stop end so the fake camera is released
        fireCameraTimer(*window.cameraManagerForTesting(), CameraTimer::Stop);
}

// The rows run from highest to lowest priority. Stopping sets both flags and still shows the stop
// text, Running ignores a pending check, and AwaitingCheck wins over a mandatory update. The last
// three rows have no pending check, so the mandatory update, the missing camera and the ready
// state decide in turn.
INSTANTIATE_TEST_SUITE_P(
    UpdateControls, CaptureButtonRows,
    ::testing::Values(
        ButtonRow{"Stopping", true, 2, true, true, QStringLiteral("Остановка..."),
                  QStringLiteral("stop"), false, QStringLiteral("Остановка камеры...")},
        ButtonRow{"Running", true, 1, true, false, QStringLiteral("Стоп"), QStringLiteral("stop"),
                  true, QStringLiteral("Остановить сканирование")},
        ButtonRow{"AwaitingCheck", true, 0, true, true, QStringLiteral("Проверка..."),
                  QStringLiteral("primary"), false,
                  QStringLiteral("Проверка обновлений перед запуском...")},
        ButtonRow{"Mandatory", true, 0, false, true, QStringLiteral("Старт"),
                  QStringLiteral("primary"), false,
                  QStringLiteral("Требуется обязательное обновление")},
        ButtonRow{"NoCamera", false, 0, false, false, QStringLiteral("Старт"),
                  QStringLiteral("primary"), false,
                  QStringLiteral("Подключите камеру для начала сканирования")},
        ButtonRow{"Ready", true, 0, false, false, QStringLiteral("Старт"),
                  QStringLiteral("primary"), true, QStringLiteral("Запустить сканирование")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MainWindowControls, NoCameraShowsPlaceholderAndEmptyListHint)
{
    Rig rig;
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    EXPECT_EQ(access.combo()->placeholderText(), QStringLiteral("Камера не найдена"));
    EXPECT_EQ(access.combo()->currentText(), QString());
    EXPECT_EQ(access.status()->text(), QStringLiteral("Камера не найдена — подключите USB-камеру"));
    EXPECT_EQ(access.combo()->toolTip(),
              QStringLiteral("Камера не найдена. Подключите USB-камеру или нажмите для обновления "
                             "списка."));

    // Opening the list with no camera in it puts the hint in the status bar as a temporary
    // message, apart from the permanent status label checked above.
    access.combo()->showPopup();
    EXPECT_EQ(window.statusBar()->currentMessage(),
              QStringLiteral("Камеры не обнаружены — проверьте USB-подключение"));
}

// The refresh callback deletes the combo's parent, and with it the combo, while showPopup is still
// running. The QPointer turns null when that happens, and the empty-list callback must then not be
// called, although the list was empty.
TEST(CameraComboBox, RefreshThatDestroysTheComboEndsThePopup)
{
    auto *holder = new QWidget;
    bool emptyHint = false;
    auto *combo =
        new CameraComboBox([holder] { delete holder; }, [&emptyHint] { emptyHint = true; }, holder);
    QPointer<CameraComboBox> watch(combo);
    combo->showPopup(); // must not touch the combo after the refresh
    EXPECT_TRUE(watch.isNull());
    EXPECT_FALSE(emptyHint);
}

// A start without any camera: the manager reports it, the window logs it and shows the guidance
// box (from the event loop) with nothing to retry, not the generic start failure.
TEST(MainWindowControls, StartWithoutCameraShowsOnlyTheGuidance)
{
    LogCapture log;
    ASSERT_TRUE(log.ok());
    Rig rig;
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);

    QStringList buttons;
    QString boxText;
    // With a zero interval the timer fires on each pass of the event loop, so it also runs inside
    // the loop of a modal box. Until a box is up it just returns. It stops itself before reading
    // the buttons so that they are recorded once, and rejecting the box lets flushEvents return.
    QTimer closer; // answers the box once it is up
    QObject::connect(&closer, &QTimer::timeout, &window, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        closer.stop();
        boxText = box->text();
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
        box->reject();
    });
    closer.start(0);
    access.clickCapture();
    // The status changes within the click itself, while the box comes only from the event loop, so
    // the text is checked before the flush.
    EXPECT_EQ(access.status()->text(), QStringLiteral("Камера не запущена"));
    flushEvents();

    EXPECT_EQ(buttons, QStringList{QStringLiteral("Закрыть")});
    EXPECT_FALSE(boxText.contains(QStringLiteral("Не удалось запустить камеру.")));
    const QList<QJsonObject> errors = log.events(QStringLiteral("camera_error"));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().value(QLatin1StringView("kind")).toString(),
              QStringLiteral("no_camera_selected"));
    // The start failed before a scan session existed, so the event is logged with an empty session
    // id.
    EXPECT_EQ(errors.first().value(QLatin1StringView("session")).toString(), QString());
}

TEST(MainWindowControls, ReSettingTheSameKindDoesNotRepolish)
{
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    QPushButton *button = access.captureButton();

    // Counts the re-polishes the window asks of the button's style.
    struct CountingStyle : QProxyStyle
    {
        int polishes = 0;
        // Overriding one polish overload hides the others of the base class, which is why the
        // using declaration below brings them back.
        void polish(QWidget *widget) override
        {
            ++polishes;
            QProxyStyle::polish(widget);
        }
        using QProxyStyle::polish;
    };
    auto *style = new CountingStyle;
    // setStyle does not take ownership, so the button is made the parent and deletes the style
    // with itself.
    style->setParent(button);
    button->setStyle(style);
    // Setting a style polishes the widget, so the counter is cleared here to leave only what the
    // window asks for.
    style->polishes = 0;

    // Two updates without a change of state must cost no polish; the click that turns "primary"
    // into "stop" must cost exactly one. A style sheet rule that depends on a property takes
    // effect only after such a re-polish, so it cannot be dropped altogether.
    access.updateControls();
    access.updateControls();
    EXPECT_EQ(style->polishes, 0);
    access.clickCapture(); // "primary" becomes "stop"
    EXPECT_EQ(button->property("kind").toString(), QStringLiteral("stop"));
    EXPECT_EQ(style->polishes, 1);
}

// Inputs and expected result of one frameRateLine call. The colour has no field of its own because
// it is part of the rich text, as a span style.
struct LineCase
{
    const char *name;
    double fps;
    bool capturing;
    bool diagnostics;
    double drop;
    int baselineN; // -1: no scene
    bool visible;
    QString text;
};

class FrameRateLines : public ::testing::TestWithParam<LineCase>
{};

// The scene numbers are the same for every row and only baselineN varies. They are picked to show
// the rounding: edge 0.0123 prints as 0.012, motion 1.24 as 1.2, the limits 2 and 4.5 as 2.0 and
// 4.5, and focus 123.4 with threshold 50 as 123[50].
TEST_P(FrameRateLines, TextColourAndVisibility)
{
    const LineCase &c = GetParam();
    SceneMetrics scene;
    scene.edge = 0.0123;
    scene.motion = 1.24;
    scene.motionLow = 2;
    scene.motionHigh = 4.5;
    scene.focus = 123.4;
    scene.focusThreshold = 50;
    scene.baselineN = c.baselineN;
    const FrameRateLine line = frameRateLine(c.fps, c.capturing, c.diagnostics, c.drop,
                                             c.baselineN < 0 ? nullptr : &scene);
    EXPECT_EQ(line.visible, c.visible);
    EXPECT_EQ(line.text.toStdString(), c.text.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, FrameRateLines,
    ::testing::Values(
        LineCase{"Idle", 30, false, false, 0, -1, false, {}},
        LineCase{"BelowMinimumRate", 0.04, true, false, 0, -1, false, {}},
        LineCase{"AtMinimumRate", 0.05, true, false, 0, -1, true,
                 QStringLiteral("Камера: 0.1 fps")},
        LineCase{"Capturing", 29.96, true, false, 0.9, -1, true,
                 QStringLiteral("Камера: 30.0 fps")},
        LineCase{"DropAtHalf", 25, false, true, 0.5, -1, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#3A7A3A;'>пропуск "
                                "50%</span>")},
        LineCase{"DropJustAboveHalf", 25, true, true, 0.51, -1, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#8A5000;'>пропуск "
                                "51%</span>")},
        LineCase{"DropAtEightyPercent", 25, true, true, 0.8, -1, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#8A5000;'>пропуск "
                                "80%</span>")},
        LineCase{"DropAboveEightyPercent", 25, true, true, 0.81, -1, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#7A1F2B;'>пропуск "
                                "81%</span>")},
        LineCase{"SceneCalibrating", 25, true, true, 0, 29, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#3A7A3A;'>пропуск 0%</span> "
                                "· <span style='color:#6E5E54;'>edge 0.012 mot 1.2[2.0|4.5] foc "
                                "123[50] (cal:29)</span>")},
        LineCase{"SceneCalibrated", 25, true, true, 0, 30, true,
                 QStringLiteral("Камера: 25.0 fps · <span style='color:#3A7A3A;'>пропуск 0%</span> "
                                "· <span style='color:#6E5E54;'>edge 0.012 mot 1.2[2.0|4.5] foc "
                                "123[50]</span>")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MainWindowControls, FrameRateLabelHiddenWhileIdleShownWithDiagnostics)
{
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    // isVisible is true only when the parents are shown too, so without this call the check after
    // switching diagnostics on would fail.
    window.show();
    EXPECT_FALSE(access.fps()->isVisible());
    // fullText is read instead of text because the label may leave out trailing fields that do not
    // fit its width.
    EXPECT_TRUE(access.fps()->fullText().isEmpty());
    access.setDiagnostics(true);
    EXPECT_TRUE(access.fps()->isVisible());
    EXPECT_TRUE(access.fps()->fullText().startsWith(QStringLiteral("Камера: 0.0 fps · ")));
    access.setDiagnostics(false);
    EXPECT_FALSE(access.fps()->isVisible());
}

// With diagnostics on, the service labels fill the status bar of a default-size window; the
// operator's status (a found code, a camera hint) must still show whole.
TEST(MainWindowControls, StatusTextStaysWholeBesideTheDiagnosticsLabels)
{
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    window.resize(1024, 700);
    window.show();
    access.setDiagnostics(true);
    // The texts are set by hand, long enough to crowd the bar, so the test needs no running camera
    // or tuner.
    access.tuner()->setPlainFields(
        QStringLiteral("Освещение: Светлее (Exp -3, Gain 1) | Цикл: ВКЛ"));
    access.tuner()->show();
    access.fps()->setPlainFields(QStringLiteral("Камера: 13.9 fps · пропуск 0% · edge 0.017 mot "
                                                "0.0[1.0|4.0] foc 4983[14948] (cal:12)"));
    const QString status = QStringLiteral("Код найден: 6431234567890123");
    access.setStatusText(status);
    flushEvents();
    // Applies pending layout changes at once, so the widths read below belong to the new texts.
    window.statusBar()->layout()->activate();
    EXPECT_GE(access.status()->width(), access.status()->fontMetrics().horizontalAdvance(status));
    // The room for the status must come from the service labels giving way, not from the window
    // growing past the width it was given.
    EXPECT_LE(window.width(), 1024);
}

// Qt reports style sheet faults as warnings; none may appear for the whole window, its menu and
// a box.
TEST(StyleSheet, ParsesWithoutWarnings)
{
    // Static so that the handler, a lambda without captures, can reach it; it then outlives one
    // run of the test, hence the clear.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            // The offscreen platform's own notice is not about the style sheet.
            if (type != QtDebugMsg && type != QtInfoMsg &&
                !text.contains(QLatin1StringView("propagateSizeHints")))
                warnings << text;
        });
    const QString sheet = applicationStyleSheet();
    {
        // The inner scope destroys the window and the box before the old handler is put back, so
        // warnings raised while they are torn down are collected as well.
        Rig rig;
        rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
        MainWindow window(rig.seams());
        window.setStyleSheet(sheet);
        window.show();
        QLineEdit edit(&window);
        edit.setPlaceholderText(QStringLiteral("x"));
        edit.show();
        auto *menu = window.findChild<QMenu *>();
        ASSERT_NE(menu, nullptr);
        menu->setStyleSheet(sheet);
        // Polishing is when a widget takes on its style sheet, and it normally waits until the
        // widget is first shown. Forcing it covers the menu and the box without opening them.
        menu->ensurePolished();
        QMessageBox box;
        box.setStyleSheet(sheet);
        box.ensurePolished();
        // Delivers the events that showing the window has queued, so warnings they cause still
        // reach the list.
        QCoreApplication::processEvents();
    }
    qInstallMessageHandler(previous);
    EXPECT_FALSE(sheet.isEmpty());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

// The colour is given as plain RGB without alpha, and the test masks the pixel in the same way
// before comparing.
struct IconCase
{
    const char *path;
    QRgb colour;
};

class StyleIcons : public ::testing::TestWithParam<IconCase>
{};

// A lost alpha channel shows as a solid square: the corners must stay transparent and the glyph
// opaque in its colour.
TEST_P(StyleIcons, QtKeepsTheAlphaOfEveryIcon)
{
    const IconCase &c = GetParam();
    const QImage icon(QString::fromLatin1(c.path));
    ASSERT_FALSE(icon.isNull()) << c.path;
    EXPECT_EQ(icon.size(), QSize(32, 32));
    EXPECT_TRUE(icon.hasAlphaChannel());
    const QImage argb = icon.convertToFormat(QImage::Format_ARGB32);
    for (const QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
        EXPECT_EQ(qAlpha(argb.pixel(corner)), 0);
    int opaque = 0;
    int transparent = 0;
    // Sorts the pixels by alpha. Partly transparent ones, such as smoothed edges, count for
    // neither side and their colour is not checked; a fully opaque one must match the expected
    // colour exactly.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb pixel = argb.pixel(x, y);
            if (qAlpha(pixel) == 255) {
                ++opaque;
                EXPECT_EQ(pixel & 0xFFFFFFu, c.colour & 0xFFFFFFu);
            } else if (qAlpha(pixel) == 0) {
                ++transparent;
            }
        }
    }
    // More than 30 opaque pixels means a glyph is really there, and more than 512 of the 1024
    // transparent means it has no filled background. An icon without alpha would have all 1024
    // opaque and fail the second check.
    EXPECT_GT(opaque, 30);
    EXPECT_GT(transparent, 32 * 32 / 2);
}

INSTANTIATE_TEST_SUITE_P(Resources, StyleIcons,
                         ::testing::Values(IconCase{":/icons/chevron-down.bmp", 0x7A6A5F},
                                           IconCase{":/icons/chevron-down-active.bmp", 0x7A1F2B},
                                           IconCase{":/icons/chevron-down-disabled.bmp", 0xC5B6A2},
                                           IconCase{":/icons/check.bmp", 0x7A1F2B},
                                           IconCase{":/icons/check-disabled.bmp", 0xB0A090}));

TEST(AboutDialog, ShowsVersionAndServerAndClosesOnEnter)
{
    // The padding is deliberate: the spaces around the address and both trailing slashes must be
    // gone from the text the dialog shows, while the path before them stays.
    telemetry::ServerSettings configured(QStringLiteral("  https://api.example.test/base// "));
    AboutDialog dialog(configured);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("О программе"));
    auto *server = dialog.findChild<QLabel *>(QStringLiteral("aboutServer"));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->text(), QStringLiteral("https://api.example.test/base"));
    // The address must be selectable with the mouse, so that an operator can copy it.
    EXPECT_TRUE(server->textInteractionFlags() & Qt::TextSelectableByMouse);
    auto *header = dialog.findChild<QLabel *>(QStringLiteral("aboutHeader"));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->text().contains(QStringLiteral("Версия %1").arg(resolvedAppVersion())));

    dialog.show();
    // A dialog's result starts out as Rejected, so Accepted proves that the key press closed it
    // through its default action.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(Versions, NormalizeVersionKeepsOnlyThreeNumbers)
{
    const struct
    {
        const char *text;
        const char *normalized;
    } cases[] = {{" v1.2.3-beta+7 ", "1.2.3"}, {"1.2", ""}, {"V1.2.3.4", ""}, {"vv1.2.3", ""},
                 {"10.20.30+x", "10.20.30"},   {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(normalizeVersion(QString::fromLatin1(c.text)), QString::fromLatin1(c.normalized))
            << c.text;
    // Compares with a fixed literal, so this line has to change together with the application's
    // version.
    EXPECT_EQ(resolvedAppVersion(), QStringLiteral("0.2.55"));
}

} // namespace

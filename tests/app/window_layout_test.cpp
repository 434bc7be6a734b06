// The main window with the application's style, laid out at every size it allows (its own
// minimum up to a full HD screen) in each state an operator meets: no label or button is
// narrower than its text and no widget lies outside the window or its parent.

#include "MainWindowFlowAccess.h"

#include "app/StyleSheet.h"
#include "common/LiveViewFrame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QMainWindow>
#include <QToolBar>

#include <gtest/gtest.h>

#include <functional>

using namespace windowtest;

namespace {

QString describe(const QWidget *widget)
{
    QString text;
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        text = label->text();
    else if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        text = button->text();
    return QStringLiteral("%1 '%2' \"%3\" at %4,%5 %6x%7")
        .arg(QLatin1StringView(widget->metaObject()->className()), widget->objectName(), text)
        .arg(widget->mapTo(widget->window(), QPoint(0, 0)).x())
        .arg(widget->mapTo(widget->window(), QPoint(0, 0)).y())
        .arg(widget->width())
        .arg(widget->height());
}

// Room the label's text needs but lacks, or an empty text when it has enough. Labels that give
// way on purpose are held to what they show: word-wrapped ones to their height for their width,
// field lines to the fields they kept.
QString labelShortfall(const QLabel *label)
{
    if (label->text().isEmpty())
        return {};
    if (dynamic_cast<const FieldLineLabel *>(label)) {
        // QLabel's own hint is that of the text it shows now.
        const int needed = label->QLabel::sizeHint().width();
        return label->width() < needed ? QStringLiteral("shows text that needs %1 px").arg(needed)
                                       : QString();
    }
    if (label->wordWrap()) {
        if (label->width() < label->minimumSizeHint().width())
            return QStringLiteral("narrower than its longest word");
        if (label->height() < label->heightForWidth(label->width()))
            return QStringLiteral("lower than its wrapped text");
        return {};
    }
    const QSize needed = label->sizeHint();
    if (label->width() < needed.width() || label->height() < label->minimumSizeHint().height())
        return QStringLiteral("needs %1x%2").arg(needed.width()).arg(needed.height());
    return {};
}

// Every fault of the window's layout at its current size, one line each.
QStringList layoutFaults(QMainWindow &window)
{
    QStringList faults;
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        if (widget->isWindow() || !widget->isVisibleTo(&window))
            continue;
        if (widget->objectName() == QLatin1StringView("qt_toolbar_ext_button"))
            faults << QStringLiteral("toolbar overflows into its extension menu");
        QWidget *parent = widget->parentWidget();
        if (!parent->rect().contains(widget->geometry()))
            faults << QStringLiteral("outside its parent: ") + describe(widget);
        const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        if (!window.rect().contains(inWindow))
            faults << QStringLiteral("outside the window: ") + describe(widget);
        QString shortfall;
        if (const auto *label = qobject_cast<QLabel *>(widget))
            shortfall = labelShortfall(label);
        else if (const auto *button = qobject_cast<QAbstractButton *>(widget);
                 button && button->width() < button->sizeHint().width())
            shortfall = QStringLiteral("needs %1 px").arg(button->sizeHint().width());
        if (!shortfall.isEmpty())
            faults << QStringLiteral("cut: ") + describe(widget) + QStringLiteral(", ") + shortfall;
    }
    return faults;
}

void layOut(QMainWindow &window, QSize size)
{
    // The page shown decides the window's minimum height; a second pass settles on it.
    for (int pass = 0; pass < 2; ++pass) {
        window.resize(size);
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    }
}

class WindowLayout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousStyleSheet = qApp->styleSheet();
        qApp->setStyleSheet(applicationStyleSheet());
        window = std::make_unique<MainWindow>(rig.seams());
        window->show();
        flushEvents();
    }

    void TearDown() override
    {
        window.reset();
        flushEvents();
        qApp->setStyleSheet(previousStyleSheet);
    }

    // The window at its minimum and at the common screen sizes; every fault with the state and
    // the size it showed at.
    void expectFitsAtEverySize(const char *state)
    {
        // The minimum, half a 1366 screen, common screens and 4K.
        const QSize sizes[] = {QSize(0, 0),      QSize(683, 768),   QSize(1024, 640),
                               QSize(1366, 768), QSize(1920, 1080), QSize(3840, 2160)};
        window->setUpdatesEnabled(false); // layout only: painting 4K frames costs seconds
        for (const QSize size : sizes) {
            layOut(*window, size);
            const QStringList faults = layoutFaults(*window);
            EXPECT_TRUE(faults.isEmpty())
                << state << " at " << window->width() << "x" << window->height() << ":\n"
                << faults.join(QLatin1Char('\n')).toStdString();
        }
        layOut(*window, QSize(1024, 640));
        window->setUpdatesEnabled(true);
    }

    Rig rig;
    std::unique_ptr<MainWindow> window;
    QString previousStyleSheet;
};

TEST_F(WindowLayout, EveryPageFitsFromTheMinimumToFullHd)
{
    MainWindowTestAccess access(*window);
    MainWindowFlowAccess flow(*window);
    EXPECT_EQ(window->minimumWidth(), 660);
    expectFitsAtEverySize("no camera");

    // Two cameras: nothing starts by itself.
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(
        secondId, QStringLiteral("USB2.0 Digital Microscope with a long product name")));
    flushEvents();
    ASSERT_EQ(access.combo()->count(), 2);
    expectFitsAtEverySize("ready");

    access.clickCapture();
    flushEvents();
    ASSERT_TRUE(window->isSessionActive());
    const testkit::LiveViewFrame live = testkit::liveViewFrame(QSize(1280, 720), 12, 12);
    QSignalSpy frames(window->cameraManagerForTesting(), &CameraManager::frameReady);
    ASSERT_TRUE(rig.camera(firstId)->pushImage(live.frame));
    ASSERT_TRUE(frames.wait(5000));
    flushEvents();
    expectFitsAtEverySize("scanning");

    emit window->decoderForTesting()->barcodeFound(QStringLiteral("6431234567890123"), live.frame);
    flushEvents();
    ASSERT_EQ(access.stack()->currentIndex(), 1);
    expectFitsAtEverySize("result");

    access.setDiagnostics(true);
    access.tuner()->setPlainFields(
        QStringLiteral("mean=128 std=41 clip=0.4% dark=2.1%  →  S=3 C=40 G=120 B=1 Br=10"));
    access.tuner()->show();
    expectFitsAtEverySize("result, diagnostics on");

    flow.result()->findChild<QPushButton *>(QStringLiteral("backToScanBtn"))->click();
    flushEvents();
    ASSERT_EQ(access.stack()->currentIndex(), 0);
    expectFitsAtEverySize("scanning, diagnostics on");
}

} // namespace

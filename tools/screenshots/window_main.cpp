// Shows the real main window on a real X display (render-window.sh starts Xvfb), driven by the
// fake camera, and saves what the screen shows in each state: no camera, one camera ready,
// scanning a live synthetic frame with a detection outline, the service menu open, the about box.

#include "app/MainWindow.h"
#include "app/StyleSheet.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/FakePropertyBackend.h"
#include "camera/testing/VideoFrameFactory.h"
#include "common/LiveViewFrame.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

QDir outputDir;
int failures = 0;

// Lets the event loop run for a while (painting, queued frames, timers).
void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// What the screen shows around the window and every other visible top-level (menus, dialogs).
void saveScreen(const QString &name)
{
    settle(150);
    QRect area;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->isVisible())
            area = area.united(top->frameGeometry());
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    area = area.intersected(screen->geometry());
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = outputDir.filePath(name + QStringLiteral(".png"));
    if (!shot.isNull() && shot.save(path)) {
        std::printf("%s\n", qPrintable(path));
    } else {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
    }
}

// Runs `open` (which blocks in a modal loop) and takes the screenshot from inside that loop,
// then closes whatever popped up.
void saveWhileModal(const QString &name, const std::function<void()> &open)
{
    QTimer::singleShot(400, [name] {
        saveScreen(name);
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    open();
    settle(100);
}

struct Scene
{
    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    telemetry::ServerSettings serverSettings;
    telemetry::AccessTokenProvider tokens{QDir::temp().filePath(QStringLiteral("no-token"))};
    std::unique_ptr<MainWindow> window;

    void show()
    {
        MainWindowSeams seams;
        seams.cameras = cameras;
        seams.decode = [](const QImage &, dmx::PreprocessStrategy) { return dmx::DecodeOutcome{}; };
        seams.neuralDetector = [] { return std::unique_ptr<NeuralDataMatrixDetector>(); };
        seams.uvcBackends = fakeBackendFactory(FakeUvcDevice::typicalMicroscope());
        window = std::make_unique<MainWindow>(seams);
        window->setupDatasetUpload(&serverSettings, &tokens);
        // Against the screen's right edge, so the service menu is kept inside the window's area
        // and the shots show no bare screen.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window->move(screen.right() + 1 - window->width(), 0);
        window->show();
        window->activateWindow();
        settle(300);
    }

    template <typename T> T *child(const QString &name) const
    {
        return window->findChild<T *>(name);
    }

    QAction *menuAction(const QString &text) const
    {
        for (QAction *action : window->findChildren<QAction *>()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
};

void renderNoCamera()
{
    Scene scene;
    scene.show();
    saveScreen(QStringLiteral("window_no_camera"));
}

void renderReady()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    scene.show(); // two cameras: no automatic start
    saveScreen(QStringLiteral("window_camera_ready"));
}

void renderScanning()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.show(); // one camera: it starts by itself
    FakeCamera *camera = scene.cameras->camera();
    if (!camera) {
        std::fprintf(stderr, "the single camera did not start\n");
        ++failures;
        return;
    }
    const testkit::LiveViewFrame live = testkit::liveViewFrame(QSize(1280, 720), 12, 12);
    camera->streamFrames(
        [&live](int) { return makeVideoFrame(live.frame, QVideoFrameFormat::Format_BGRX8888); },
        66);
    settle(1600); // a frame rate to show

    DetectionGeometryHint hint;
    hint.corners = live.corners;
    hint.kind = 0;
    hint.label = QStringLiteral("DM clean 16x16");
    emit scene.window->decoderForTesting()->geometryObserved(hint);
    saveScreen(QStringLiteral("window_scanning"));

    if (QAction *diagnostics = scene.menuAction(QStringLiteral("Показывать диагностику")))
        diagnostics->setChecked(true);
    settle(1100);
    emit scene.window->decoderForTesting()->geometryObserved(hint);
    saveScreen(QStringLiteral("window_scanning_diagnostics"));
    camera->stopStreaming();
}

void renderServiceMenu()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    scene.show();
    auto *serviceButton = scene.child<QPushButton>(QStringLiteral("serviceBtn"));
    if (!serviceButton) {
        ++failures;
        return;
    }
    saveWhileModal(QStringLiteral("window_service_menu"),
                   [serviceButton] { serviceButton->showMenu(); });
    // Again with the diagnostics switch on: the check mark glyph.
    if (QAction *diagnostics = scene.menuAction(QStringLiteral("Показывать диагностику")))
        diagnostics->setChecked(true);
    saveWhileModal(QStringLiteral("window_service_menu_diagnostics"),
                   [serviceButton] { serviceButton->showMenu(); });
}

void renderAbout()
{
    Scene scene;
    scene.show();
    QAction *about = scene.menuAction(QStringLiteral("О программе"));
    if (!about) {
        ++failures;
        return;
    }
    saveWhileModal(QStringLiteral("window_about"), [about] { about->trigger(); });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QApplication::setOrganizationName(QStringLiteral("Quorvanta"));
    applyApplicationStyle(app);
    outputDir = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    if (!outputDir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outputDir.path()));
        return 1;
    }
    renderNoCamera();
    renderReady();
    renderScanning();
    renderServiceMenu();
    renderAbout();
    return failures == 0 ? 0 : 1;
}

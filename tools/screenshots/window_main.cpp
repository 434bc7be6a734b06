// Shows the real main window on a real X display (render-window.sh starts Xvfb), driven by the
// fake camera, and saves what the screen shows in each state: no camera, one camera ready,
// scanning a live synthetic frame with a detection outline, stopped, the result page, the service
// menu open, the about box, the settings dialog, a busy camera's guidance box, an update offer and
// the update boxes: a failed check, a failed download, a manual check in a build that cannot update.

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "app/StyleSheet.h"
#include "app/boxes/MessageBoxes.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/FakePropertyBackend.h"
#include "camera/testing/FakeV4l2Io.h"
#include "camera/testing/VideoFrameFactory.h"
#include "common/LiveViewFrame.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cerrno>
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
    std::shared_ptr<FakeV4l2Io> nodes = std::make_shared<FakeV4l2Io>();
    telemetry::ServerSettings serverSettings;
    telemetry::AccessTokenProvider tokens{QDir::temp().filePath(QStringLiteral("no-token"))};
    std::unique_ptr<MainWindow> window;

    // With `updates`, the window gets it as main gives it its client: the start-up check runs.
    void show(UpdateClient *updates = nullptr)
    {
        MainWindowSeams seams;
        seams.cameras = cameras;
        seams.v4l2 = nodes;
        seams.decode = [](const QImage &, dmx::PreprocessStrategy) { return dmx::DecodeOutcome{}; };
        seams.neuralDetector = [] { return std::unique_ptr<NeuralDataMatrixDetector>(); };
        seams.uvcBackends = fakeBackendFactory(FakeUvcDevice::typicalMicroscope());
        window = std::make_unique<MainWindow>(seams);
        window->setupDatasetUpload(&serverSettings, &tokens);
        if (updates)
            window->attachUpdateClient(updates);
        placeAtRightEdge();
        window->show();
        window->activateWindow();
        settle(300);
    }

    // Against the screen's right edge, so the service menu is kept inside the window's area
    // and the shots show no bare screen.
    void placeAtRightEdge()
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window->move(screen.right() + 1 - window->width(), 0);
    }

    // The state at the window's minimum and at the common screen sizes, then at its default
    // size again; `name` gets the size appended.
    void saveAtSizes(const QString &name)
    {
        const QSize defaultSize = window->size();
        for (const QSize size : {QSize(0, 0), QSize(1024, 640), QSize(1366, 768), QSize(1920, 1080),
                                 QSize(3840, 2160)}) {
            window->resize(size); // held at the window's minimum
            settle(100);
            window->resize(size); // the page shown may have raised the minimum height
            placeAtRightEdge();
            settle(200);
            saveScreen(
                QStringLiteral("%1_%2x%3").arg(name).arg(window->width()).arg(window->height()));
        }
        window->resize(defaultSize);
        placeAtRightEdge();
        settle(200);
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
    scene.saveAtSizes(QStringLiteral("sizes/no_camera"));
}

void renderReady()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    scene.show(); // two cameras: no automatic start
    saveScreen(QStringLiteral("window_camera_ready"));
    scene.saveAtSizes(QStringLiteral("sizes/ready"));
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
    scene.saveAtSizes(QStringLiteral("sizes/scanning"));

    if (QAction *diagnostics = scene.menuAction(QStringLiteral("Показывать диагностику")))
        diagnostics->setChecked(true);
    settle(1100);
    emit scene.window->decoderForTesting()->geometryObserved(hint);
    saveScreen(QStringLiteral("window_scanning_diagnostics"));
    scene.saveAtSizes(QStringLiteral("sizes/diagnostics"));
    // The settings dialog with its diagnostics lines, over the running camera.
    if (auto *settingsButton = scene.child<QPushButton>(QStringLiteral("settingsBtn")))
        saveWhileModal(QStringLiteral("window_settings_diagnostics"),
                       [settingsButton] { settingsButton->click(); });
    if (QAction *diagnostics = scene.menuAction(QStringLiteral("Показывать диагностику")))
        diagnostics->setChecked(false);

    // The decoder confirms a code: the result page with the frame it was read from.
    emit scene.window->decoderForTesting()->barcodeFound(QStringLiteral("6431234567890123"),
                                                         live.frame);
    saveScreen(QStringLiteral("window_result"));
    scene.saveAtSizes(QStringLiteral("sizes/result"));
    camera->stopStreaming();
}

void renderSettings()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    scene.show();
    auto *settingsButton = scene.child<QPushButton>(QStringLiteral("settingsBtn"));
    if (!settingsButton) {
        ++failures;
        return;
    }
    saveWhileModal(QStringLiteral("window_settings"),
                   [settingsButton] { settingsButton->click(); });
}

// A microscope whose start fails with `startError`, beside a second camera: the guidance box
// taken from inside its event loop as `boxShot`, then, when named, the window behind it.
void renderFailedStart(const QString &startError, const QString &boxShot,
                       const QString &windowShot = {})
{
    Scene scene;
    FakeCameraDevice failing = FakeCameraDeviceList::microscope();
    failing.startError = QCamera::CameraError;
    failing.startErrorString = startError;
    scene.cameras->addDevice(failing);
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    scene.show();
    auto *startButton = scene.child<QPushButton>(QStringLiteral("captureToggleBtn"));
    if (!startButton) {
        ++failures;
        return;
    }
    // The box opens from the event loop after the failure; take the shot from inside it.
    QTimer::singleShot(800, [boxShot] {
        saveScreen(boxShot);
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    startButton->click();
    settle(1500);
    if (!windowShot.isEmpty())
        saveScreen(windowShot);
}

// A camera another program holds: the status line and the guidance box with a retry.
void renderBusyCamera()
{
    renderFailedStart(QStringLiteral("Device '/dev/video0' is busy"),
                      QStringLiteral("window_camera_busy"));
}

// A camera the system refuses to open: the guidance box with this platform's access advice.
void renderRefusedCamera()
{
    renderFailedStart(
        QStringLiteral("Permission denied: cannot open '/dev/video0' (Permission denied)"),
        QStringLiteral("window_camera_refused"), QStringLiteral("window_camera_refused_card"));
}

// The scanning camera unplugged: the list, the card and the status say it is gone.
void renderGoneCamera()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.show(); // one camera: it starts by itself
    FakeCamera *camera = scene.cameras->camera();
    if (!camera) {
        ++failures;
        return;
    }
    const testkit::LiveViewFrame live = testkit::liveViewFrame(QSize(1280, 720), 12, 12);
    camera->streamFrames(
        [&live](int) { return makeVideoFrame(live.frame, QVideoFrameFormat::Format_BGRX8888); },
        66);
    settle(800);
    camera->stopStreaming();
    scene.cameras->removeDevice(FakeCameraDeviceList::microscope().info.id);
    settle(500);
    saveScreen(QStringLiteral("window_camera_gone"));
}

// The operator's Stop after scanning: the camera stays selected and the status says stopped.
void renderStopped()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.show(); // one camera: it starts by itself
    FakeCamera *camera = scene.cameras->camera();
    auto *toggle = scene.child<QPushButton>(QStringLiteral("captureToggleBtn"));
    if (!camera || !toggle) {
        ++failures;
        return;
    }
    const testkit::LiveViewFrame live = testkit::liveViewFrame(QSize(1280, 720), 12, 12);
    camera->streamFrames(
        [&live](int) { return makeVideoFrame(live.frame, QVideoFrameFormat::Format_BGRX8888); },
        66);
    settle(800);
    toggle->click();
    settle(300);
    saveScreen(QStringLiteral("window_camera_stopped"));
    scene.saveAtSizes(QStringLiteral("sizes/stopped"));
}

// No camera listed, but a video node this user may not open: the card names it.
void renderRefusedNode()
{
    Scene scene;
    FakeV4l2Io::Node node = FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope"));
    node.openErrno = EACCES;
    scene.nodes->nodes.insert(QStringLiteral("/dev/video0"), node);
    scene.show();
    saveScreen(QStringLiteral("window_refused_node"));
    scene.saveAtSizes(QStringLiteral("sizes/refused_node"));
}

// The same refused node after the start-up check of this build (no update server): the status
// line still names the node.
void renderRefusedNodeAfterCheck()
{
    Scene scene;
    FakeV4l2Io::Node node = FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope"));
    node.openErrno = EACCES;
    scene.nodes->nodes.insert(QStringLiteral("/dev/video0"), node);
    UpdateClient updates(QString(), nullptr);
    scene.show(&updates);
    settle(2500);
    saveScreen(QStringLiteral("window_refused_node_after_check"));
}

// The manual check in a build with a server but without its release key: it says why nothing
// can be offered; the server is never asked.
void renderManualCheckWithoutKey()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.cameras->addDevice(FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"),
                                                              QStringLiteral("HD USB Camera")));
    UpdateClient updates(QStringLiteral("http://127.0.0.1:9"), nullptr);
    scene.show(&updates);
    QAction *check = scene.menuAction(QStringLiteral("Проверить обновления..."));
    if (!check) {
        ++failures;
        return;
    }
    saveWhileModal(QStringLiteral("window_update_check_no_key"), [check] { check->trigger(); });
}

// The box of a check that failed on the network, as the start button shows it.
void renderUpdateCheckFailed()
{
    Scene scene;
    scene.cameras->addDevice(FakeCameraDeviceList::microscope());
    scene.show();
    QMessageBox *box = makeUserErrorBox(
        scene.window.get(), QMessageBox::Warning,
        updateCheckFailureMessage(QStringLiteral("Нет подключения к интернету или сервер не "
                                                 "найден. Проверьте сеть, Wi-Fi или VPN."),
                                  false),
        QMessageBox::Ok, QMessageBox::Ok);
    saveWhileModal(QStringLiteral("window_update_check_failed"), [box] {
        box->exec();
        delete box;
    });
}

// A download that failed, over the offer it belongs to.
void renderUpdateDownloadFailed()
{
    Scene scene;
    scene.show();
    UpdateClient updates(QString(), nullptr);
    UpdateInfo offer;
    offer.version = QStringLiteral("0.2.56");
    offer.channel = QStringLiteral("stable");
    offer.size_bytes = 83886080;
    auto *dialog = new UpdateDialog(&updates, offer, scene.window.get());
    QTimer::singleShot(300, [&updates, offer] {
        emit updates.downloadFailed(offer, QStringLiteral("Сервер отклонил или разорвал "
                                                          "соединение. Проверьте "
                                                          "брандмауэр/антивирус или повторите "
                                                          "позже."));
    });
    QTimer::singleShot(900, [] {
        saveScreen(QStringLiteral("window_update_download_failed"));
        while (QWidget *modal = QApplication::activeModalWidget()) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                box->button(QMessageBox::Ok)->click();
            else
                modal->close();
            QApplication::processEvents();
        }
    });
    dialog->exec();
    delete dialog;
    settle(100);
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

// An update offer over the window, as the update gate shows it.
void renderUpdateOffer()
{
    Scene scene;
    scene.show();
    UpdateInfo offer;
    offer.version = QStringLiteral("0.2.56");
    offer.channel = QStringLiteral("stable");
    offer.size_bytes = 83886080;
    offer.notes = QStringLiteral("* Быстрее читает коды на глянцевом металле\n"
                                 "* Понятнее подсказки при ошибках камеры");
    auto *dialog = new UpdateDialog(nullptr, offer, scene.window.get());
    saveWhileModal(QStringLiteral("window_update_offer"), [dialog] {
        dialog->exec();
        delete dialog;
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QApplication::setOrganizationName(QStringLiteral("Quorvanta"));
    applyLightColourScheme(app);
    applyApplicationStyle(app);
    outputDir = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    if (!outputDir.mkpath(QStringLiteral("sizes"))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outputDir.path()));
        return 1;
    }
    renderNoCamera();
    renderReady();
    renderScanning();
    renderServiceMenu();
    renderAbout();
    renderSettings();
    renderBusyCamera();
    renderRefusedCamera();
    renderGoneCamera();
    renderStopped();
    renderRefusedNode();
    renderRefusedNodeAfterCheck();
    renderUpdateOffer();
    renderUpdateCheckFailed();
    renderUpdateDownloadFailed();
    renderManualCheckWithoutKey();
    return failures == 0 ? 0 : 1;
}

// The window built over the fake camera and torn down in every camera state: no crash, no
// handler after teardown, and exactly the "scan_end" events the sessions call for.

#include "MainWindowTestSupport.h"

#include "vision/SceneLifecycle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// The state the camera is in when the window is destroyed. The test reaches it by clicking capture
// or not, by a start that is never answered, or by an error reported after the session has opened.
enum class CameraPhase
{
    Idle,
    Starting,
    Active,
    Failing,
};

struct TeardownCase
{
    const char *name;
    CameraPhase phase;
    // Empty where no session was opened, since then no event may be logged.
    QStringList endReasons; // "reason" of every "scan_end", in order
};

class MainWindowTeardown : public ::testing::TestWithParam<TeardownCase>
{};

TEST_P(MainWindowTeardown, DestroyingTheWindowEndsTheOpenSessionOnce)
{
    const TeardownCase &c = GetParam();
    // Created before the window, so it also catches what is logged while the window is being
    // destroyed.
    LogCapture log;
    ASSERT_TRUE(log.ok());
    Rig rig;
    FakeCameraDevice device = FakeCameraDeviceList::microscope(firstId);
    // An unanswered start holds the camera in Starting, so the window goes away before any session
    // opens.
    if (c.phase == CameraPhase::Starting)
        device.startResponse = FakeResponse::Never;
    rig.cameras->addDevice(device);

    // A raw pointer, because each branch deletes the window itself, and Failing does so from
    // inside a timer callback.
    auto *window = new MainWindow(rig.seams());
    MainWindowTestAccess access(*window);
    if (c.phase != CameraPhase::Idle)
        access.clickCapture();

    switch (c.phase) {
    case CameraPhase::Idle:
        // No events have run since construction, so the automatic start of a single camera is
        // still queued. The delete comes before it can happen.
        EXPECT_EQ(window->cameraManagerForTesting()->state(), CameraState::Idle);
        delete window;
        break;
    case CameraPhase::Starting:
        EXPECT_EQ(window->cameraManagerForTesting()->state(), CameraState::Starting);
        EXPECT_FALSE(window->isSessionActive());
        delete window;
        break;
    case CameraPhase::Active:
        ASSERT_TRUE(window->isSessionActive());
        ASSERT_TRUE(rig.camera()->pushImage(makeTestPicture(QSize(640, 480))));
        flushEvents();
        delete window;
        break;
    case CameraPhase::Failing: {
        ASSERT_TRUE(window->isSessionActive());
        rig.camera()->reportError(QCamera::CameraError, QStringLiteral("device stopped working"));
        // The guidance box follows from the event loop; the window goes away under it.
        bool boxShown = false;
        // Fires inside the event loop of the open box, so the window is deleted while that loop is
        // still running. The box is found as a child of the window and is destroyed with it. The
        // window is deleted even if no box is found, and the check on boxShown then fails.
        QTimer::singleShot(0, [&] {
            const auto *box = window->findChild<QMessageBox *>();
            boxShown = box && box->isVisible();
            delete window;
        });
        flushEvents();
        EXPECT_TRUE(boxShown);
        break;
    }
    }
    // Gives calls still queued at the time of the delete a chance to run, so one that reaches for
    // the dead window shows up here.
    flushEvents();

    EXPECT_EQ(rig.cameras->camerasAlive(), 0);
    EXPECT_TRUE(rig.cameras->violations().isEmpty())
        << rig.cameras->violations().join(u'\n').toStdString();
    QStringList reasons;
    for (const QJsonObject &event : log.events(QStringLiteral("scan_end")))
        reasons << event.value(QLatin1StringView("reason")).toString();
    // Comparing whole lists catches a missing, repeated or misplaced event. In the Failing case
    // the error has already ended the session, so the destructor must not add "window_closed"
    // after "camera_error".
    EXPECT_EQ(reasons, c.endReasons);
}

// The last argument names each test after its case, such as "Active", where the default would be
// an index.
INSTANTIATE_TEST_SUITE_P(
    EveryCameraState, MainWindowTeardown,
    ::testing::Values(
        TeardownCase{"Idle", CameraPhase::Idle, {}},
        TeardownCase{"Starting", CameraPhase::Starting, {}},
        TeardownCase{"Active", CameraPhase::Active, {QStringLiteral("window_closed")}},
        TeardownCase{"Failing", CameraPhase::Failing, {QStringLiteral("camera_error")}}),
    [](const auto &info) { return std::string(info.param.name); });

// Both the close event and the destructor can end a session. The first has to end it, and the
// second must then find nothing left to log.
TEST(MainWindowClose, ClosingThenDestroyingLogsOneScanEnd)
{
    LogCapture log;
    ASSERT_TRUE(log.ok());
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    auto window = std::make_unique<MainWindow>(rig.seams());
    MainWindowTestAccess(*window).clickCapture();
    ASSERT_TRUE(window->isSessionActive());
    // Read while the session is open, to check below that the logged event belongs to this
    // session.
    const QString session = window->currentSessionId();

    QCloseEvent close;
    // sendEvent delivers the event before it returns, so the session state can be checked without
    // running the event loop.
    QApplication::sendEvent(window.get(), &close);
    EXPECT_FALSE(window->isSessionActive());
    window.reset();
    flushEvents();

    const QList<QJsonObject> ends = log.events(QStringLiteral("scan_end"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends.first().value(QLatin1StringView("reason")).toString(),
              QStringLiteral("window_closed"));
    EXPECT_EQ(ends.first().value(QLatin1StringView("session")).toString(), session);
    EXPECT_FALSE(ends.first().contains(QLatin1StringView("error")));
    EXPECT_FALSE(ends.first().contains(QLatin1StringView("uinFingerprint")));
}

// A frame reaches the view, the decoder and the tuner, and the scene only while diagnostics are
// on; switching them on twice connects the scene once.
TEST(MainWindowFrames, SceneIsFedOnlyWithDiagnostics)
{
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    access.clickCapture();
    CameraManager *manager = window.cameraManagerForTesting();
    QSignalSpy frames(manager, &CameraManager::frameReady);
    const QImage picture = makeTestPicture(QSize(640, 480));

    const auto pushFrame = [&] {
        // The spy lives through the whole test, so a new frame shows as growth over the count
        // before the push, not as a count above zero.
        const qsizetype before = frames.size();
        EXPECT_TRUE(rig.camera()->pushImage(picture));
        EXPECT_TRUE(frames.size() > before || frames.wait(5000));
    };

    // The scene measures from its second frame on.
    pushFrame();
    pushFrame();
    EXPECT_FALSE(access.scanner()->displayedFrame().isNull());
    EXPECT_GE(window.decoderForTesting()->framesReceived(), 1u);
    // Two frames have gone by, enough for a measurement, so a focus of zero means the scene was
    // not fed.
    EXPECT_EQ(window.sceneLifecycleForTesting()->metrics().focus, 0.0);

    access.setDiagnostics(true);
    access.setDiagnostics(true);
    EXPECT_TRUE(access.sceneFeedOn());
    pushFrame();
    pushFrame();
    EXPECT_GT(window.sceneLifecycleForTesting()->metrics().focus, 0.0);

    // One switch-off has to undo the two switch-ons above, and a repeated one must change nothing.
    access.setDiagnostics(false);
    EXPECT_FALSE(access.sceneFeedOn());
    access.setDiagnostics(false);
    EXPECT_FALSE(access.sceneFeedOn());
}

// A receiver connected after the window sees the view and the decoder already served; the scene,
// attached when diagnostics are switched on later, comes after it.
TEST(MainWindowFrames, SceneIsTheLastReceiver)
{
    Rig rig;
    rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    access.clickCapture();
    CameraManager *manager = window.cameraManagerForTesting();
    // A reference, so the probe and the checks below read the current value at each use.
    const SceneMetrics &scene = window.sceneLifecycleForTesting()->metrics();

    int probed = 0;
    bool viewServedFirst = false;
    bool decoderServedFirst = false;
    double sceneFocusAtProbe = -1;
    // Qt calls receivers in the order they were connected. This probe comes after those the window
    // connected when built and before the scene, which is connected by setDiagnostics below.
    QObject::connect(manager, &CameraManager::frameReady, &window, [&](const QImage &frame) {
        ++probed;
        viewServedFirst = access.scanner()->displayedFrame().pixel(5, 5) == frame.pixel(5, 5);
        // At the third frame the decoder must already count 3; a count of 2 would mean it is
        // served after the probe.
        decoderServedFirst = window.decoderForTesting()->framesReceived() == quint64(probed);
        sceneFocusAtProbe = scene.focus;
    });
    access.setDiagnostics(true);

    // Connected after the scene, so its count grows only once the scene's turn has passed.
    QSignalSpy frames(manager, &CameraManager::frameReady);
    const auto push = [&](const QImage &image) {
        const qsizetype before = frames.size();
        ASSERT_TRUE(rig.camera()->pushImage(image));
        ASSERT_TRUE(frames.size() > before || frames.wait(5000));
    };
    const QImage picture = makeTestPicture(QSize(640, 480));
    push(picture);
    push(picture);
    ASSERT_GT(scene.focus, 0.0);
    const double pictureFocus = scene.focus;

    QImage grey(640, 480, QImage::Format_RGB32);
    // An even grey has no detail, so its focus has to fall below the picture's. That makes it
    // visible whether the scene has already measured this frame.
    grey.fill(QColor(128, 128, 128));
    push(grey);
    EXPECT_TRUE(viewServedFirst);
    EXPECT_TRUE(decoderServedFirst);
    // During the grey frame the probe still saw the picture's focus, while the value read now is
    // lower, so the scene was served after the probe.
    EXPECT_EQ(sceneFocusAtProbe, pictureFocus);
    EXPECT_LT(scene.focus, pictureFocus);
}

TEST(ExecDialogGuarded, ReportsAParentDestroyedWhileTheDialogRan)
{
    auto *parent = new QWidget;
    auto *dialog = new QDialog(parent);
    // Set before the dialog runs, so it fires inside the dialog's own event loop and destroys the
    // parent together with its child dialog.
    QTimer::singleShot(0, [parent] { delete parent; });
    bool parentSurvived = true;
    execDialogGuarded(parent, dialog, &parentSurvived);
    EXPECT_FALSE(parentSurvived);

    QWidget survivor;
    // The QPointer turns null when the dialog is deleted, which the last check relies on.
    QPointer<QDialog> second = new QDialog(&survivor);
    QTimer::singleShot(0, second.data(), &QDialog::accept);
    // The flag is still false from the first half, so the call itself has to set it to true.
    EXPECT_EQ(execDialogGuarded(&survivor, second, &parentSurvived), QDialog::Accepted);
    EXPECT_TRUE(parentSurvived);
    EXPECT_TRUE(second.isNull()); // deleted after exec
}

} // namespace

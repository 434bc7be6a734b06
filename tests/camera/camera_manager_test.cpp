/*
 * Drives a CameraManager through selection, start, stop, failure and deletion against fake cameras
 * whose answers to activation and deactivation come at once, from the event loop or not at all.
 * The fixture shares the manager, the fake device list and the signal spies, and a test shapes the
 * next camera with setBehaviour before it selects one. Time-outs are mostly fired by hand through
 * fireCameraTimer, so states such as Starting and Stopping can be held and inspected without
 * waiting. Spy counts add up within a test, so loops clear them or renew the manager each round.
 * Three aliases of the same fixture group the cases into normal life cycle, failures, and signal
 * handlers that delete or reselect from inside a signal.
 */
#include "CameraManagerFixture.h"
#include "platform/PlatformAdvice.h"

#include <QTimer>

namespace {

using Lifecycle = CameraManagerFixture;

// Taken from the platform layer instead of a literal, so the comparison follows whatever wording
// that function returns.
const QString unexpectedStop = platform::cameraUnexpectedStopMessage();

// Makes a uniform grey frame. qRgb keeps the low 8 bits of each channel, so value belongs in 0 to
// 255. The size need not match the selected 1920x1080 mode, because the tests using it care about
// a frame arriving, not about its content.
QImage filled(int value)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(value, value, value));
    return image;
}

TEST_F(Lifecycle, SelectOpensTheDeviceInItsStartupFormat)
{
    EXPECT_EQ(manager->availableCameras(),
              (QList<QPair<QString, QString>>{{microscopeId, "USB Microscope"}}));
    // With no camera selected the getters answer with neutral values: an empty format name, an
    // invalid size and automatic exposure on.
    EXPECT_TRUE(manager->pixelFormatName().isEmpty());
    EXPECT_FALSE(manager->currentResolution().isValid());
    EXPECT_TRUE(manager->isAutoExposure());

    manager->selectCamera(microscopeId);
    ASSERT_TRUE(manager->hasCamera());
    EXPECT_EQ(manager->selectedCameraId(), microscopeId);
    EXPECT_EQ(manager->cameraDescription(), "USB Microscope");
    EXPECT_EQ(fake()->formatIndex(), 1); // 1920x1080 motion-JPEG at 30
    EXPECT_EQ(manager->pixelFormatName(), "Jpeg");
    EXPECT_EQ(manager->currentResolution(), QSize(1920, 1080));
    EXPECT_FALSE(fake()->isAttached()); // selected, not capturing: it takes no frames
    EXPECT_EQ(manager->state(), CameraState::Idle);
    EXPECT_EQ(stopped->size(), 0);
}

TEST_F(Lifecycle, UnknownOrEmptyIdSelectsNothingSilently)
{
    // Three kinds of miss: a well-formed path that is not in the list, the right path in the wrong
    // case, which shows that ids are matched case-sensitively, and a null id.
    for (const QString &id : {QString("/dev/video9"), QString("/DEV/VIDEO0"), QString()}) {
        manager->selectCamera(id);
        EXPECT_FALSE(manager->hasCamera());
        EXPECT_TRUE(manager->selectedCameraId().isEmpty());
    }
    // A selection that finds nothing is no error by itself. The complaint comes when a start is
    // tried without a camera.
    EXPECT_EQ(errors->size(), 0);
}

TEST_F(Lifecycle, StartWithoutCameraReportsNoCameraSelected)
{
    EXPECT_FALSE(manager->startCapture());
    EXPECT_EQ(manager->state(), CameraState::Idle);
    // One failure goes out on two signals: a detailed record with kind, message and technical
    // detail, and the plain message text. Both must carry the same wording, once.
    ASSERT_EQ(errors->size(), 1);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::NoCameraSelected));
    EXPECT_EQ(lastError().message, "Камера не выбрана");
    EXPECT_TRUE(lastError().technicalDetail.isEmpty());
    ASSERT_EQ(errorTexts->size(), 1);
    EXPECT_EQ(errorTexts->first().at(0).toString(), "Камера не выбрана");
}

TEST_F(Lifecycle, StartActivatesOnceAndArmsTheFirstFrameTimeout)
{
    selectAndStart();
    // Starting an already active camera succeeds without reaching the device again, so the
    // activation and captureStarted counts below stay at 1.
    EXPECT_TRUE(manager->startCapture());
    EXPECT_EQ(fake()->activationRequests(), 1);
    EXPECT_EQ(started->size(), 1);
    EXPECT_TRUE(manager->isCapturing());
    // Becoming active ends the start time-out and hands over to the first-frame time-out, so a
    // camera that opens but delivers no picture is still caught.
    EXPECT_FALSE(cameraTimer(*manager, CameraTimer::Start)->isActive());
    EXPECT_TRUE(cameraTimer(*manager, CameraTimer::FirstFrame)->isActive());
    // Default limits in milliseconds. The order start, first frame, stall, stop is also the order
    // of the braced list that createManager takes.
    EXPECT_EQ(cameraTimer(*manager, CameraTimer::Start)->interval(), 12000);
    EXPECT_EQ(cameraTimer(*manager, CameraTimer::FirstFrame)->interval(), 6000);
    EXPECT_EQ(cameraTimer(*manager, CameraTimer::Stall)->interval(), 12000);
    EXPECT_EQ(cameraTimer(*manager, CameraTimer::Stop)->interval(), 2500);
}

TEST_F(Lifecycle, QueuedActivationPassesThroughStarting)
{
    // A queued answer arrives when the event loop runs, so Starting stays visible until
    // processEvents below.
    setBehaviour(FakeResponse::Queued, FakeResponse::Immediate);
    manager->selectCamera(microscopeId);
    // True here means that the request was accepted. The camera is not active yet, which is why
    // isStartingOrActive and isCapturing disagree.
    EXPECT_TRUE(manager->startCapture());
    EXPECT_EQ(manager->state(), CameraState::Starting);
    EXPECT_TRUE(manager->isStartingOrActive());
    EXPECT_FALSE(manager->isCapturing());
    EXPECT_TRUE(manager->startCapture()); // already starting
    QCoreApplication::processEvents();
    EXPECT_EQ(manager->state(), CameraState::Active);
    EXPECT_EQ(started->size(), 1);
    EXPECT_EQ(fake()->activationRequests(), 1);
}

// The same manager goes through three rounds that differ in how the camera answers deactivation.
// Each round must end in Idle with exactly one captureStopped, whichever way the confirmation
// comes.
TEST_F(Lifecycle, StopEndsOnceWhetherTheCameraConfirmsAtOnceLaterOrNever)
{
    for (const FakeResponse response :
         {FakeResponse::Immediate, FakeResponse::Queued, FakeResponse::Never}) {
        setBehaviour(FakeResponse::Immediate, response);
        stopped->clear();
        selectAndStart();
        manager->stopCapture();
        if (response == FakeResponse::Immediate) {
            EXPECT_EQ(manager->state(), CameraState::Idle);
        } else {
            EXPECT_EQ(manager->state(), CameraState::Stopping);
            EXPECT_FALSE(manager->isCapturing());
            EXPECT_FALSE(manager->startCapture()); // rejected while stopping
            EXPECT_EQ(manager->state(), CameraState::Stopping);
            // A queued confirmation needs a turn of the event loop. A camera that does not confirm
            // is given up by the stop timer, and that path must end in the same state with the
            // same single signal.
            if (response == FakeResponse::Queued)
                QCoreApplication::processEvents();
            else
                EXPECT_TRUE(fireCameraTimer(*manager, CameraTimer::Stop));
        }
        EXPECT_EQ(manager->state(), CameraState::Idle);
        EXPECT_EQ(stopped->size(), 1) << int(response);
        EXPECT_TRUE(manager->hasCamera()); // a stop keeps the selection
        // Stopping an idle manager does nothing, so the count stays at 1.
        manager->stopCapture();
        EXPECT_EQ(stopped->size(), 1) << int(response);
    }
    EXPECT_EQ(errors->size(), 0);
}

TEST_F(Lifecycle, SelectingWhileRunningStopsExactlyOnceAndReplacesTheCamera)
{
    struct Case
    {
        FakeResponse start;
        FakeResponse stop;
        CameraState before;
    };
    // The first case shows that dropping a camera which is still starting counts as a stop too,
    // although it was not active. In the last one the old camera does not confirm its stop, so
    // selectCamera has to finish without waiting for it.
    const Case cases[] = {
        {FakeResponse::Never, FakeResponse::Immediate, CameraState::Starting},
        {FakeResponse::Immediate, FakeResponse::Immediate, CameraState::Active},
        {FakeResponse::Immediate, FakeResponse::Never, CameraState::Active},
    };
    for (const Case &c : cases) {
        setBehaviour(c.start, c.stop);
        manager->selectCamera(microscopeId);
        manager->startCapture();
        ASSERT_EQ(manager->state(), c.before);
        // QPointer turns null when its object is destroyed. Being null without a flush of deferred
        // deletes proves that the old camera was deleted inside selectCamera.
        QPointer<FakeCamera> old = fake();
        stopped->clear();
        manager->selectCamera(microscopeId);
        EXPECT_EQ(stopped->size(), 1) << int(c.before) << int(c.stop);
        EXPECT_EQ(manager->state(), CameraState::Idle);
        EXPECT_TRUE(old.isNull()); // deleted at once
        EXPECT_TRUE(manager->hasCamera());
        EXPECT_NE(fake(), nullptr);
    }
    // From Stopping: the stop is not reported twice.
    setBehaviour(FakeResponse::Immediate, FakeResponse::Never);
    manager->selectCamera(microscopeId);
    manager->startCapture();
    manager->stopCapture();
    ASSERT_EQ(manager->state(), CameraState::Stopping);
    // Cleared while the stop is still pending, so the single signal counted below is that pending
    // stop, completed by the new selection. An empty id serves to drop the camera.
    stopped->clear();
    manager->selectCamera(QString());
    EXPECT_EQ(stopped->size(), 1);
    EXPECT_FALSE(manager->hasCamera());
}

TEST_F(Lifecycle, UnaskedActivationIsUndone)
{
    manager->selectCamera(microscopeId);
    // The camera reports itself active although startCapture was not called. The manager answers
    // with one deactivation request, stays Idle and does not announce a start.
    fake()->reportActive(true);
    EXPECT_EQ(fake()->deactivationRequests(), 1);
    EXPECT_EQ(manager->state(), CameraState::Idle);
    EXPECT_EQ(started->size(), 0);
}

TEST_F(Lifecycle, ExposureAndColourPassStraightThrough)
{
    // Without a camera the setters have nowhere to put the values, and they are not kept for
    // later: after asking for false and 2 the getters still give true and 0.
    manager->setAutoExposure(false);
    manager->setExposureCompensation(2);
    EXPECT_TRUE(manager->isAutoExposure());
    EXPECT_EQ(manager->exposureCompensation(), 0);
    EXPECT_EQ(manager->colorTemperature(), 0);
    manager->selectCamera(microscopeId);
    manager->setAutoExposure(false);
    manager->setExposureCompensation(-2);
    manager->setColorTemperature(5600);
    EXPECT_FALSE(manager->isAutoExposure());
    // Switching automatic exposure off reaches the camera as the manual exposure mode.
    EXPECT_EQ(fake()->exposureMode(), QCamera::ExposureManual);
    EXPECT_EQ(manager->exposureCompensation(), -2);
    EXPECT_EQ(manager->colorTemperature(), 5600);
}

TEST_F(Lifecycle, SetResolutionPicksAModeOrKeepsTheFormat)
{
    manager->selectCamera(microscopeId);
    // The fake microscope has this size at index 4 of its format list, so the exact match is
    // taken.
    manager->setResolution(QSize(640, 480));
    EXPECT_EQ(fake()->formatIndex(), 4);
    manager->setResolution(QSize(1024, 768)); // lacking: the fastest mode
    EXPECT_EQ(fake()->formatIndex(), 1);

    // A device with an empty format list leaves nothing to choose from. The index stays at -1,
    // meaning that no format was set, and the format name stays empty.
    FakeCameraDevice bare;
    bare.info = {"/dev/video4", "No modes", {}};
    cameras->addDevice(bare);
    manager->selectCamera("/dev/video4");
    manager->setResolution(QSize(1280, 720));
    EXPECT_EQ(cameras->camera("/dev/video4")->formatIndex(), -1);
    EXPECT_TRUE(manager->pixelFormatName().isEmpty());
}

using Failures = CameraManagerFixture;

// Common end state of a failed capture. Unlike a stop, a failure also drops the selection, so a
// test must call selectCamera again before its next start. The stop count covers the whole test so
// far, so callers must not have stopped a camera earlier.
void expectReleasedAfterFailure(Failures &test)
{
    EXPECT_EQ(test.manager->state(), CameraState::Idle);
    EXPECT_FALSE(test.manager->hasCamera());
    EXPECT_TRUE(test.manager->selectedCameraId().isEmpty());
    EXPECT_FALSE(test.manager->isCapturing());
    EXPECT_EQ(test.stopped->size(), 0); // a failure is not a stop
    EXPECT_EQ(test.errorTexts->size(), test.errors->size());
    // A camera whose own signal reported the failure cannot be deleted while it is emitting. Its
    // deletion is deferred, so the flush has to come before the count of living cameras.
    Failures::flushDeferredDeletes();
    EXPECT_EQ(test.cameras->camerasAlive(), 0);
}

TEST_F(Failures, EachTimeoutFailsWithItsKindAndReleasesTheCamera)
{
    struct Case
    {
        const char *name;
        CameraTimer timer;
        bool unplugFirst;
        CameraErrorKind kind;
        QString message;
        QString detail;
    };
    // The first two rows fire the same timer. What turns StartTimeout into DeviceDisconnected is
    // that the device has left the list by the time the timer fires. The numbers in the texts
    // follow the limits: 12000 ms is shown to the user as 12 seconds.
    const Case cases[] = {
        {"start", CameraTimer::Start, false, CameraErrorKind::StartTimeout,
         "Не удалось запустить камеру: устройство не ответило за 12 секунд.",
         "Camera start timeout (12000 ms)"},
        {"start, device gone", CameraTimer::Start, true, CameraErrorKind::DeviceDisconnected,
         "Не удалось запустить камеру: USB-камера отключена или не обнаружена.",
         "Device disappeared before startup completed"},
        {"first frame", CameraTimer::FirstFrame, false, CameraErrorKind::NoFramesReceived,
         "Не удалось запустить камеру: устройство открылось, но не передаёт изображение.",
         "No video frames received within 6000 ms"},
        {"stall", CameraTimer::Stall, false, CameraErrorKind::StreamStalled,
         "Видеопоток камеры завис — кадры перестали поступать.",
         "Video stream stalled for 12000 ms"},
    };
    for (const Case &c : cases) {
        // Each round removes the device at its end, so it has to be put back before the next
        // selection.
        cameras->addDevice(FakeCameraDeviceList::microscope(microscopeId));
        // The start time-out needs a camera that does not answer. The other two timers run while
        // the camera is active, so it must answer at once.
        setBehaviour(c.timer == CameraTimer::Start ? FakeResponse::Never : FakeResponse::Immediate,
                     FakeResponse::Immediate);
        errors->clear();
        errorTexts->clear();
        manager->selectCamera(microscopeId);
        manager->startCapture();
        // Stall supervision follows a first frame. Delivering one stops the first-frame timer,
        // which is checked here before the stall timer is fired.
        if (c.timer == CameraTimer::Stall) {
            ASSERT_TRUE(deliver(filled(100)));
            EXPECT_FALSE(cameraTimer(*manager, CameraTimer::FirstFrame)->isActive());
        }
        if (c.unplugFirst)
            cameras->removeDevice(microscopeId);
        ASSERT_TRUE(fireCameraTimer(*manager, c.timer)) << c.name;
        ASSERT_EQ(errors->size(), 1) << c.name;
        EXPECT_EQ(lastError().kind, int(c.kind)) << c.name;
        EXPECT_EQ(lastError().message, c.message) << c.name;
        EXPECT_EQ(lastError().technicalDetail, c.detail) << c.name;
        EXPECT_EQ(lastError().cameraName, "USB Microscope") << c.name;
        expectReleasedAfterFailure(*this);
        cameras->removeDevice(microscopeId);
    }
}

// Same timers as in the previous test, but with the active device missing from the list. That
// counts as unplugging: one captureStopped, no error, and the selection is dropped.
TEST_F(Failures, TimeoutWithTheActiveDeviceGoneIsAStop)
{
    for (const CameraTimer timer : {CameraTimer::FirstFrame, CameraTimer::Stall}) {
        cameras->addDevice(FakeCameraDeviceList::microscope(microscopeId));
        stopped->clear();
        listChanges->clear();
        selectAndStart();
        if (timer == CameraTimer::Stall) {
            ASSERT_TRUE(deliver(filled(50)));
        }
        // Removal gives the first list change. The second comes from the manager, when the
        // time-out makes it look for the device and find it gone.
        cameras->removeDevice(microscopeId);
        ASSERT_TRUE(fireCameraTimer(*manager, timer));
        EXPECT_EQ(errors->size(), 0);
        EXPECT_EQ(stopped->size(), 1);
        EXPECT_EQ(listChanges->size(), 2); // the list itself, then the manager
        EXPECT_FALSE(manager->hasCamera());
    }
}

TEST_F(Failures, CameraErrorsAreClassified)
{
    setBehaviour(FakeResponse::Immediate, FakeResponse::Immediate, QCamera::CameraError,
                 "Device '/dev/video0' is busy");
    manager->selectCamera(microscopeId);
    // The fake fails inside the activation call, so startCapture itself can already return false.
    EXPECT_FALSE(manager->startCapture());
    ASSERT_EQ(errors->size(), 1);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::DeviceBusy));
    EXPECT_EQ(lastError().technicalDetail, "Device '/dev/video0' is busy");
    expectReleasedAfterFailure(*this);

    setBehaviour(FakeResponse::Never, FakeResponse::Immediate);
    manager->selectCamera(microscopeId);
    manager->startCapture();
    // No error came before this report, so the manager has no text to classify. The kind becomes
    // Unknown, and the detail falls back to the numeric error code 1 with a note that the system
    // text was empty or unreadable.
    fake()->reportActive(false); // gave up while starting, no text
    ASSERT_EQ(errors->size(), 2);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::Unknown));
    EXPECT_EQ(lastError().message, platform::cameraUnknownStartMessage());
    EXPECT_EQ(lastError().technicalDetail,
              "QCamera::Error=1 (нечитаемый или пустой системный текст ошибки ОС)");
    expectReleasedAfterFailure(*this);

    manager->selectCamera(microscopeId);
    manager->startCapture();
    // The error text is the same as in the first part, which gave DeviceBusy. Absence from the
    // device list outranks the text, so this one becomes DeviceDisconnected.
    cameras->removeDevice(microscopeId); // unplugged during start-up
    fake()->reportError(QCamera::CameraError, "Device '/dev/video0' is busy");
    ASSERT_EQ(errors->size(), 3);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::DeviceDisconnected));
    expectReleasedAfterFailure(*this);
}

TEST_F(Failures, ActiveCameraStoppingByItselfIsAnUnexpectedStop)
{
    selectAndStart();
    // An active camera goes inactive with no stop asked for and no error reported. The kind is
    // Unknown as for a failed start, but the message is the one for an unexpected stop.
    fake()->reportActive(false);
    ASSERT_EQ(errors->size(), 1);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::Unknown));
    EXPECT_EQ(lastError().message, unexpectedStop);
    expectReleasedAfterFailure(*this);

    setBehaviour(FakeResponse::Immediate, FakeResponse::Immediate);
    selectAndStart();
    // The error and the inactive report that follows belong to one failure. The total goes from 1
    // to 2, not 3, and the kind comes from the permission text.
    fake()->reportError(QCamera::CameraError, "Could not open device: Permission denied");
    fake()->reportActive(false);
    ASSERT_EQ(errors->size(), 2);
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::AccessBlockedOrDenied));
}

TEST_F(Failures, UnpluggedActiveCameraIsAStopNotAnError)
{
    selectAndStart();
    // Held separately because the manager lets go of the camera when it handles the error, while
    // the test still sends it a late report.
    QPointer<FakeCamera> camera = fake();
    cameras->removeDevice(microscopeId);
    EXPECT_EQ(manager->state(), CameraState::Active); // the list alone ends nothing
    // With the device gone from the list, a read error is taken as the result of unplugging and
    // ends in a stop.
    camera->reportError(QCamera::CameraError, "Could not read from resource.");
    EXPECT_EQ(errors->size(), 0);
    EXPECT_EQ(stopped->size(), 1);
    EXPECT_EQ(listChanges->size(), 2);
    EXPECT_FALSE(manager->hasCamera());
    EXPECT_FALSE(camera->isAttached());
    camera->reportActive(false); // its inactive report reaches nobody
    EXPECT_EQ(stopped->size(), 1);
    // The camera was dropped during its own error signal, so its deletion was deferred and takes
    // effect here.
    flushDeferredDeletes();
    EXPECT_TRUE(camera.isNull());
}

TEST_F(Failures, ReceiverMayRestartFromTheErrorAndASecondFailureIsReported)
{
    setBehaviour(FakeResponse::Immediate, FakeResponse::Immediate, QCamera::CameraError,
                 "Device '/dev/video0' is busy");
    int restarts = 0;
    // The handler selects and starts again from inside the first error signal, so the manager must
    // be ready for use by the time it emits. This camera fails too, and that nested failure calls
    // the handler a second time. The counter then ends the chain at two errors.
    QObject::connect(manager, &CameraManager::cameraErrorDetailed, manager, [&] {
        if (restarts++ == 0) {
            manager->selectCamera(microscopeId);
            manager->startCapture();
        }
    });
    manager->selectCamera(microscopeId);
    EXPECT_FALSE(manager->startCapture());
    EXPECT_EQ(errors->size(), 2);
    EXPECT_EQ(restarts, 2);
    expectReleasedAfterFailure(*this);
}

TEST_F(Failures, OneRealTimerFires)
{
    destroyManager();
    // The start limit is cut to 1 ms and the others keep their defaults. The manager is rebuilt
    // because the limits are given when it is created.
    createManager({1, 6000, 12000, 2500});
    setBehaviour(FakeResponse::Never, FakeResponse::Immediate);
    manager->selectCamera(microscopeId);
    manager->startCapture();
    // The wait runs an event loop until the real timer fires. The 5000 ms are just an upper bound
    // for a slow machine.
    ASSERT_TRUE(errors->wait(5000));
    EXPECT_EQ(lastError().kind, int(CameraErrorKind::StartTimeout));
    EXPECT_EQ(lastError().technicalDetail, "Camera start timeout (1 ms)");
}

using NestedDeletion = CameraManagerFixture;

enum class Signal
{
    Started,
    Stopped,
    Error,
    ListChanged,
};

// Deletes the manager from inside one of its signals.
QMetaObject::Connection deleteInside(CameraManager *manager, Signal signal)
{
    // Captures the raw pointer by value, and the connection belongs to the manager as sender, so
    // it goes away with it. The slot runs directly inside the emission, so the method that emitted
    // returns into a deleted object and must not touch its members again.
    const auto kill = [manager] { delete manager; };
    switch (signal) {
    case Signal::Started:
        return QObject::connect(manager, &CameraManager::captureStarted, kill);
    case Signal::Stopped:
        return QObject::connect(manager, &CameraManager::captureStopped, kill);
    case Signal::Error:
        return QObject::connect(manager, &CameraManager::cameraErrorDetailed, kill);
    case Signal::ListChanged:
        return QObject::connect(manager, &CameraManager::camerasChanged, kill);
    }
    // All four enumerators return above. This line gives the function a value on the path after
    // the switch.
    return {};
}

TEST_F(NestedDeletion, ManagerDeletedInsideEachOfItsSignalsTouchesNothing)
{
    struct Case
    {
        const char *name;
        Signal signal;
        std::function<void(NestedDeletion &)> act;
    };
    const Case cases[] = {
        {"captureStarted inside setActive", Signal::Started,
         [](NestedDeletion &t) {
             t.manager->selectCamera(microscopeId);
             // The pointer in the fixture becomes null during the call, so a raw copy is used to
             // make it. The false result says that no capture is running once the manager is gone.
             CameraManager *raw = t.manager;
             EXPECT_FALSE(raw->startCapture());
         }},
        {"captureStopped inside stopCapture", Signal::Stopped,
         [](NestedDeletion &t) {
             t.selectAndStart();
             t.manager->stopCapture();
         }},
        {"captureStopped inside selectCamera", Signal::Stopped,
         [](NestedDeletion &t) {
             t.selectAndStart();
             t.manager->selectCamera(microscopeId);
         }},
        {"cameraErrorDetailed inside a start time-out", Signal::Error,
         [](NestedDeletion &t) {
             t.setBehaviour(FakeResponse::Never, FakeResponse::Immediate);
             t.manager->selectCamera(microscopeId);
             t.manager->startCapture();
             fireCameraTimer(*t.manager, CameraTimer::Start);
         }},
        {"cameraErrorDetailed inside a camera error", Signal::Error,
         [](NestedDeletion &t) {
             t.setBehaviour(FakeResponse::Immediate, FakeResponse::Immediate, QCamera::CameraError,
                            "busy");
             t.manager->selectCamera(microscopeId);
             t.manager->startCapture();
         }},
        {"camerasChanged inside an unplug", Signal::ListChanged,
         [](NestedDeletion &t) {
             t.selectAndStart();
             // With the link from the list to the manager cut, the removal itself does not reach
             // the manager. It then finds the device missing when the camera goes inactive and
             // emits camerasChanged from there, which is the path under test.
             QObject::disconnect(t.cameras.get(), nullptr, t.manager, nullptr);
             t.cameras->removeDevice(microscopeId);
             t.fake()->reportActive(false);
         }},
    };
    for (const Case &c : cases) {
        cameras->addDevice(FakeCameraDeviceList::microscope(microscopeId));
        setBehaviour(FakeResponse::Immediate, FakeResponse::Immediate);
        // The previous round deleted its manager, so each one starts with a new manager and a new
        // handler.
        destroyManager();
        createManager();
        deleteInside(manager, c.signal);
        c.act(*this);
        EXPECT_TRUE(manager.isNull()) << c.name;
        EXPECT_EQ(errorTexts->size(), 0) << c.name; // nothing emitted after the deletion
        flushDeferredDeletes();
        EXPECT_EQ(cameras->camerasAlive(), 0) << c.name;
        EXPECT_TRUE(cameras->violations().isEmpty()) << c.name;
        cameras->removeDevice(microscopeId);
    }
}

TEST_F(NestedDeletion, ReselectingFromInsideTheCamerasOwnSignalDefersItsDeletion)
{
    // The handler runs while the camera is still reporting itself active, inside startCapture.
    // Reselecting there stops the first camera and leaves a second one idle, so the start ends in
    // Idle with one captureStopped.
    QObject::connect(manager, &CameraManager::captureStarted, manager,
                     [this] { manager->selectCamera(microscopeId); });
    manager->selectCamera(microscopeId);
    QPointer<FakeCamera> first = fake();
    manager->startCapture();
    EXPECT_EQ(manager->state(), CameraState::Idle);
    EXPECT_EQ(stopped->size(), 1);
    EXPECT_FALSE(first.isNull()); // still emitting when it was dropped
    flushDeferredDeletes();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(manager->hasCamera());
    EXPECT_TRUE(cameras->violations().isEmpty());
}

TEST_F(NestedDeletion, DestructionWhileRunningEmitsNothingAndDeactivates)
{
    // This camera does not confirm deactivation, so the destructor cannot count on an answer
    // before it releases the camera.
    setBehaviour(FakeResponse::Immediate, FakeResponse::Never);
    selectAndStart();
    QPointer<FakeCamera> camera = fake();
    bool emitted = false;
    // Both signals have the same member-pointer type, which is what lets them share one braced
    // list.
    for (const auto &signal : {&CameraManager::captureStopped, &CameraManager::camerasChanged})
        QObject::connect(manager, signal, [&] { emitted = true; });
    delete manager.data();
    EXPECT_FALSE(emitted);
    EXPECT_TRUE(camera.isNull());
}

} // namespace

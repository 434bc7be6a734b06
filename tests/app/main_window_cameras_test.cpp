// The camera list: start-up selection, hot-plug, the refresh guard and the camera switch.

#include "MainWindowTestSupport.h"

#include <QAbstractItemModel>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// Counts the refreshes that rebuilt the combo by their "Found" debug line.
class FoundLines
{
public:
    // Messages are not passed on to the previous handler, so debug output is silent while an
    // object lives. Where the object is created decides what counts: before the window it includes
    // the start-up refresh, after the window only later ones.
    FoundLines()
    {
        count = 0;
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &, const QString &text) {
                if (type == QtDebugMsg && text.startsWith(QLatin1StringView("Found ")))
                    ++count;
            });
    }
    ~FoundLines() { qInstallMessageHandler(previous); }
    // A copy would put the previous handler back a second time, possibly over a newer one.
    FoundLines(const FoundLines &) = delete;
    FoundLines &operator=(const FoundLines &) = delete;

    // Static because the handler is a lambda without captures, the only kind that converts to a
    // function pointer. Two live objects would therefore share one count.
    static inline int count = 0;

private:
    QtMessageHandler previous = nullptr;
};

FakeCameraDevice device(const QString &id, const QString &description)
{
    return FakeCameraDeviceList::microscope(id, description);
}

TEST(CameraList, StartUpSelectsTheFirstOfSeveral)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    rig.cameras->addDevice(device(secondId, QStringLiteral("Microscope B")));
    rig.cameras->addDevice(device(QStringLiteral("/dev/video4"), QStringLiteral("Microscope C")));
    // Created before the window, so the refresh made during construction gives the expected count
    // of 1.
    FoundLines found;
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);

    EXPECT_EQ(found.count, 1);
    EXPECT_EQ(access.combo()->count(), 3);
    EXPECT_EQ(access.combo()->currentIndex(), 0);
    EXPECT_EQ(window.cameraManagerForTesting()->selectedCameraId(), firstId);
    EXPECT_EQ(access.status()->text(), QStringLiteral("Найдено камер: 3"));
    EXPECT_EQ(access.combo()->toolTip(),
              QStringLiteral("Microscope A\nВыбор камеры (можно переключить во время работы)"));
}

TEST(CameraList, PluggedInCameraIsSelectedAndAnnounced)
{
    Rig rig;
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    ASSERT_EQ(access.combo()->count(), 0);

    rig.cameras->addDevice(device(firstId, QStringLiteral("USB Microscope")));
    flushEvents();

    EXPECT_EQ(access.combo()->count(), 1);
    EXPECT_EQ(window.cameraManagerForTesting()->selectedCameraId(), firstId);
    EXPECT_TRUE(window.cameraManagerForTesting()->hasCamera());
    EXPECT_EQ(access.status()->text(),
              QStringLiteral("Камера подключена: USB Microscope — нажмите «Старт»"));
    EXPECT_TRUE(access.captureButton()->isEnabled());
    // Plugging in a camera sets this flag, while a refresh that merely reselects leaves it clear,
    // as UnchangedListOnlyReselects checks.
    EXPECT_TRUE(access.autoStartConsumed());
}

TEST(CameraList, SecondCameraPluggedWhileScanningKeepsTheFirstRunning)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    access.clickCapture();
    ASSERT_TRUE(window.isSessionActive());
    // Session id and status text are kept from before the second camera arrives; finding both
    // unchanged shows the scan was neither restarted nor announced over.
    const QString session = window.currentSessionId();
    const QString status = access.status()->text();

    rig.cameras->addDevice(device(secondId, QStringLiteral("Microscope B")));
    flushEvents();

    EXPECT_EQ(access.combo()->count(), 2);
    EXPECT_EQ(access.combo()->currentIndex(), 0);
    EXPECT_EQ(window.cameraManagerForTesting()->state(), CameraState::Active);
    EXPECT_EQ(window.currentSessionId(), session);
    EXPECT_EQ(access.status()->text(), status);
    EXPECT_TRUE(access.autoStartConsumed());
}

// One unplug scenario: whether a second camera remains, and the status text the operator must then
// see. The name becomes the suffix of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct UnplugCase
{
    const char *name;
    bool otherCameraStays;
    QString status;
};

class ActiveCameraUnplugged : public ::testing::TestWithParam<UnplugCase>
{};

// Start-up selects the first device, so firstId is the one running when it is removed. With a
// second camera the combo must drop to one entry and select secondId; without it, both the list
// and the selection end up empty. Capture stops in either case and is not resumed on the camera
// that is left.
TEST_P(ActiveCameraUnplugged, StopsCaptureAndSelectsWhatIsLeft)
{
    const UnplugCase &c = GetParam();
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    if (c.otherCameraStays)
        rig.cameras->addDevice(device(secondId, QStringLiteral("Microscope B")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    access.clickCapture();
    ASSERT_TRUE(window.isSessionActive());

    rig.cameras->removeDevice(firstId);
    flushEvents();

    EXPECT_FALSE(window.isSessionActive());
    EXPECT_FALSE(window.cameraManagerForTesting()->isStartingOrActive());
    EXPECT_EQ(access.combo()->count(), c.otherCameraStays ? 1 : 0);
    EXPECT_EQ(window.cameraManagerForTesting()->selectedCameraId(),
              c.otherCameraStays ? secondId : QString());
    EXPECT_EQ(access.status()->text(), c.status);
    EXPECT_EQ(access.captureButton()->text(), QStringLiteral("Старт"));
    EXPECT_TRUE(rig.cameras->violations().isEmpty())
        << rig.cameras->violations().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    HotPlug, ActiveCameraUnplugged,
    ::testing::Values(
        UnplugCase{"LastCamera", false, QStringLiteral("Камера отключена — подключите USB-камеру")},
        UnplugCase{"AnotherCameraLeft", true,
                   QStringLiteral("Активная камера отключена. Выбрана: Microscope B")}),
    [](const auto &info) { return std::string(info.param.name); });

// Shows that announcements made during a rebuild are merged. The first rebuild runs inside
// addDevice, so the count is 1 at once; the two cameras added meanwhile cause one replay from the
// event loop, giving 2 and not 3. The second flush proves nothing more is queued, and the combo
// ends with four entries.
TEST(CameraList, ChangesDuringARefreshReplayItExactlyOnce)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);

    // While the combo is rebuilt, two more cameras arrive; each announcement meets a busy
    // refresh.
    int plugged = 0;
    // rowsInserted fires in the middle of the rebuild, which is how the new cameras meet a busy
    // refresh. The counter is raised before the devices are added because the replay inserts rows
    // too; without the guard the same devices would be added again.
    QObject::connect(access.combo()->model(), &QAbstractItemModel::rowsInserted, &window, [&] {
        if (plugged > 0)
            return;
        ++plugged;
        rig.cameras->addDevice(device(QStringLiteral("/dev/video4"), QStringLiteral("C")));
        rig.cameras->addDevice(device(QStringLiteral("/dev/video6"), QStringLiteral("D")));
    });
    FoundLines found;
    rig.cameras->addDevice(device(secondId, QStringLiteral("Microscope B")));
    EXPECT_EQ(found.count, 1);
    flushEvents();
    EXPECT_EQ(found.count, 2);
    flushEvents();
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(access.combo()->count(), 4);
    EXPECT_EQ(access.combo()->currentIndex(), 0);
}

TEST(CameraList, UnchangedListOnlyReselects)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    // Clears the selection in the manager while the list stays as it was, so the refresh has
    // nothing to rebuild and must only select the camera again.
    window.cameraManagerForTesting()->selectCamera(QString());
    ASSERT_FALSE(window.cameraManagerForTesting()->hasCamera());

    FoundLines found;
    access.refresh();
    EXPECT_EQ(found.count, 0);
    EXPECT_EQ(window.cameraManagerForTesting()->selectedCameraId(), firstId);
    EXPECT_FALSE(access.autoStartConsumed());
}

// The switch happens in two steps: changing the index stops the old camera and selects the new one
// at once, and the event loop then starts it. The activation count is read again after a second
// flush to catch a restart that was queued twice.
TEST(CameraSwitch, WhileScanningRestartsOnTheNewCameraOnce)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    rig.cameras->addDevice(device(secondId, QStringLiteral("Microscope B")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    access.clickCapture();
    ASSERT_EQ(window.cameraManagerForTesting()->state(), CameraState::Active);

    access.combo()->setCurrentIndex(1);
    // Stopped and switched now; the restart waits for the event loop.
    EXPECT_FALSE(window.cameraManagerForTesting()->isStartingOrActive());
    EXPECT_EQ(window.cameraManagerForTesting()->selectedCameraId(), secondId);
    flushEvents();

    EXPECT_EQ(window.cameraManagerForTesting()->state(), CameraState::Active);
    ASSERT_NE(rig.camera(secondId), nullptr);
    EXPECT_EQ(rig.camera(secondId)->activationRequests(), 1);
    EXPECT_TRUE(window.isSessionActive());
    flushEvents();
    EXPECT_EQ(rig.camera(secondId)->activationRequests(), 1);
}

TEST(CameraSwitch, ChoosingTheSelectedCameraChangesNothing)
{
    Rig rig;
    rig.cameras->addDevice(device(firstId, QStringLiteral("Microscope A")));
    MainWindow window(rig.seams());
    MainWindowTestAccess access(window);
    const int created = rig.cameras->camerasCreated();
    // Setting the combo to the index it already has would emit no change signal, so the slot is
    // called directly by name. An equal creation count before and after shows that no new camera
    // object was made.
    QMetaObject::invokeMethod(&window, "onCameraSelected", Q_ARG(int, 0));
    EXPECT_EQ(rig.cameras->camerasCreated(), created);
}

} // namespace

// Start-up and shutdown order of the program; everything it calls lives elsewhere.

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "app/StyleSheet.h"
#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"
#include "platform/ExecutableNames.h"
#include "platform/HeapTuning.h"
#include "platform/MediaBackend.h"
#include "platform/TerminationSignals.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/MachineInfo.h"
#include "telemetry/ServerSettings.h"
#include "update/InstallFailureMarker.h"
#include "update/UpdateClient.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QTimer>

#include <opencv2/core/utility.hpp>

#include <memory>

namespace {

// If an exception leaves main, the log still gets "app_exit" and the queued records.
class LogAppExitOnUnwind
{
public:
    LogAppExitOnUnwind() = default;
    LogAppExitOnUnwind(const LogAppExitOnUnwind &) = delete;
    LogAppExitOnUnwind &operator=(const LogAppExitOnUnwind &) = delete;
    ~LogAppExitOnUnwind()
    {
        if (!armed)
            return;
        PersistentLogger::logEvent(QStringLiteral("app_exit"));
        PersistentLogger::shutdown();
    }
    void disarm() { armed = false; }

private:
    bool armed = true;
};

std::unique_ptr<UpdateClient> makeUpdateClient()
{
#ifdef QUORVANTA_APP_TEST_SEAMS
    // Test builds only: the test's loopback update server, with offers as in a build that has
    // its release key. The shipped program has neither.
    if (qEnvironmentVariableIsSet("QUORVANTA_TEST_UPDATE_SERVER")) {
        auto client = std::make_unique<UpdateClient>(
            qEnvironmentVariable("QUORVANTA_TEST_UPDATE_SERVER"), nullptr);
        client->setPackagesVerifiable(true);
        return client;
    }
#endif
    return std::make_unique<UpdateClient>();
}

int refuseSecondInstance(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyLightColourScheme(app);
    QApplication::setApplicationName(QString::fromLatin1(applicationNameText));
    applyApplicationStyle(app);
    showSecondInstanceBox();
    return 0;
}

void installPersistentLogger(QApplication &app)
{
    if (!PersistentLogger::install(LogConfig())) {
        qWarning("Persistent logging is unavailable");
        return;
    }
    const QString logDirectory = PersistentLogger::logDirectory();
    installCrashCapture(logDirectory);
    PersistentLogger::logEvent(QStringLiteral("app_start"),
                               {{QStringLiteral("logDirectory"), logDirectory},
                                {QStringLiteral("qtVersion"), QString::fromLatin1(qVersion())},
                                {QStringLiteral("diagnosticBuild"), false},
                                {QStringLiteral("machine"), telemetry::machineInfo().toJson()}});
    qInfo().noquote() << "Persistent logs:" << logDirectory;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [] { PersistentLogger::logEvent(QStringLiteral("app_exit_requested")); });
}

} // namespace

int main(int argc, char *argv[])
{
    // Held for the whole run; released last, also when an exception leaves main.
    const SingleInstanceGuard singleInstance;
    if (singleInstance.outcome() == SingleInstanceGuard::Outcome::OtherInstanceRuns)
        return refuseSecondInstance(argc, argv);

    platform::tuneHeapForLargeImages();
    // Before anything of Qt Multimedia exists: the backend is chosen once.
    platform::preferGStreamerMediaBackend();
    cv::setNumThreads(1); // the decoder runs its own thread pools
    QApplication app(argc, argv);
    applyLightColourScheme(app);
    platform::quitOnTerminationSignals(&app);
    QTimer::singleShot(2500, &app, [] { removeUpdaterLeftovers(); });
    LogAppExitOnUnwind logAppExitOnUnwind;

    setApplicationIdentity();
    installPersistentLogger(app);
    applyApplicationStyle(app);
    // An update install cut off halfway is finished or undone before the folder is used.
    showInterruptedUpdateNotice(
        settleInterruptedUpdate(QCoreApplication::applicationDirPath(),
                                QDir(QCoreApplication::applicationDirPath())
                                    .filePath(platform::applicationExecutableName())));
    // A termination signal that closed that box asked for a quit while no event loop ran: the
    // run ends here, before the window opens (the exit is logged on the way out).
    if (platform::terminationSignalReceived())
        return 0;

    int exitCode = 0;
    {
        // Created before the window and destroyed after it, in the reverse order.
        auto serverSettings = std::make_unique<telemetry::ServerSettings>();
        auto tokenProvider = std::make_unique<telemetry::AccessTokenProvider>();
        auto updateClient = makeUpdateClient();
        auto window = std::make_unique<MainWindow>();
        window->setupDatasetUpload(serverSettings.get(), tokenProvider.get());
        window->attachUpdateClient(updateClient.get()); // the silent start-up check
        window->show();
        int failedUpdateExitCode = -1;
        const QString failedUpdate =
            installfailure::consumeMarker(installfailure::markerPath(), &failedUpdateExitCode);
        if (!failedUpdate.isEmpty())
            window->reportFailedUpdate(failedUpdate, failedUpdateExitCode);
        exitCode = app.exec();

        window.reset();
        updateClient.reset();
        tokenProvider.reset();
        serverSettings.reset();
    }

    PersistentLogger::logEvent(QStringLiteral("app_exit"));
    PersistentLogger::shutdown();
    logAppExitOnUnwind.disarm();
    return exitCode;
}

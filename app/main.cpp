#include "app/MainWindow.h"
#include "app/StyleSheet.h"
#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"
#include "platform/HeapTuning.h"
#include "platform/MediaBackend.h"
#include "platform/TerminationSignals.h"
#include "telemetry/AccessTokenProvider.h"
#include "telemetry/ServerSettings.h"

#include <QApplication>
#include <QJsonObject>

#include <opencv2/core/utility.hpp>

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

void installPersistentLogger(QApplication &app)
{
    if (!PersistentLogger::install(LogConfig())) {
        qWarning("Persistent logging is unavailable");
        return;
    }
    const QString logDirectory = PersistentLogger::logDirectory();
    PersistentLogger::logEvent(QStringLiteral("app_start"),
                               {{QStringLiteral("logDirectory"), logDirectory},
                                {QStringLiteral("qtVersion"), QString::fromLatin1(qVersion())},
                                {QStringLiteral("diagnosticBuild"), false}});
    qInfo().noquote() << "Persistent logs:" << logDirectory;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [] { PersistentLogger::logEvent(QStringLiteral("app_exit_requested")); });
}

} // namespace

int main(int argc, char *argv[])
{
    platform::tuneHeapForLargeImages();
    platform::preferGStreamerMediaBackend(); // read once, when Qt Multimedia is first used
    cv::setNumThreads(1); // the decoder runs its own thread pools
    QApplication app(argc, argv);
    platform::quitOnTerminationSignals(&app);
    LogAppExitOnUnwind logAppExitOnUnwind;

    // These decide the settings location and the local data (and log) directory.
    QApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QApplication::setApplicationVersion(QString::fromLatin1("0.2.55"));
    QApplication::setOrganizationName(QStringLiteral("Quorvanta"));

    installPersistentLogger(app);

    applyApplicationStyle(app);

    int exitCode = 0;
    {
        // Created before the window and destroyed after it.
        telemetry::ServerSettings serverSettings;
        telemetry::AccessTokenProvider tokenProvider;
        MainWindow window;
        window.setupDatasetUpload(&serverSettings, &tokenProvider);
        window.show();
        exitCode = app.exec();
    }

    PersistentLogger::logEvent(QStringLiteral("app_exit"));
    PersistentLogger::shutdown();
    logAppExitOnUnwind.disarm();
    return exitCode;
}

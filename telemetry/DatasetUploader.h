#pragma once

#include <QDir>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace platform {
class ExchangeDeadline;
}

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace telemetry {

class AccessTokenProvider;
class ServerSettings;

// https only, or http to this machine; never with user information in the URL.
bool isAllowedUploadUrl(const QUrl &url);

// Sends the finished clips of the spool's "ready" folder to the vendor server, one request at a
// time, oldest first, and deletes each clip once the server took it or refused it for good.
// Transient failures back off from 10 to 160 s. The bearer token goes only to the configured
// server: redirects are never followed. GUI thread only.
class DatasetUploader : public QObject
{
    Q_OBJECT

public:
    DatasetUploader(ServerSettings *settings, AccessTokenProvider *tokens, const QString &spoolDir,
                    QObject *parent = nullptr);
    // Aborts a request in flight; its clip stays for the next run.
    ~DatasetUploader() override;

    // An attempt after at least delayMs (and after any back-off); never postpones an earlier one.
    void scheduleUpload(int delayMs);

signals:
    void clipUploaded(QString clipId);
    void uploadFailed(QString clipId, QString reason);

private slots:
    void uploadNext();

private:
    friend class DatasetUploaderTestProbe;

    struct Upload
    {
        QString clipId;
        QString sidecarPath;
        QString videoPath;
        QFile *video = nullptr;
        bool moreWaiting = false; // other sidecars were in "ready" when it was picked
    };

    enum class ReadyWork
    {
        Purge, // capture is off: everything goes
        Prune, // nothing can be sent now: only orphan videos go
        Pick   // orphan videos and broken clips go, and the oldest clip to send is found
    };

    // What one look at "ready" found. It runs on a pool thread: listing and clearing thousands of
    // files there would stall the window.
    struct ReadyPass
    {
        bool found = false; // a clip to send
        QString clipId;
        QString sidecarPath;
        QString videoPath;
        QJsonObject metadata;
        bool moreWaiting = false; // other sidecars are left behind it
    };

    void onUploadFinished(QNetworkReply *reply, const Upload &upload);
    void onTransientFailure(const Upload &upload, int status, const QString &errorText);
    void onUploadDeadline();
    void resetBackoff();
    void onCaptureEnabledChanged(bool enabled);
    void followUp(const Upload &upload);
    void startReadyPass(ReadyWork work);
    void onReadyPassFinished();
    static ReadyPass runReadyPass(const QString &spoolDir, ReadyWork work);
    void sendClip(const ReadyPass &pass);
    void purgeReadyClips();
    qint64 nowMs() const;
    qint64 remainingBackoffMs() const;
    // Starts the upload timer unless it would fire later than it already does.
    void startUploadTimer(qint64 delayMs);
    void dropClip(const QString &sidecarPath, const QString &videoPath = QString());
    QString readyPath() const { return spoolDir + QStringLiteral("/ready"); }

    ServerSettings *settings;
    AccessTokenProvider *tokens;
    QString spoolDir;
    QNetworkAccessManager *networkManager;
    QNetworkReply *activeReply = nullptr;
    platform::ExchangeDeadline *uploadDeadline;
    QTimer uploadTimer;
    QTimer pollTimer;
    int consecutiveFailures = 0;
    bool askedWhileSending = false;
    QFutureWatcher<ReadyPass> readyPass;
    bool passRunning = false;
    bool passAgain = false; // asked for while one ran
    int readyListings = 0;  // tests check that an attempt lists "ready" once
    qint64 nextAllowedMs = -1;
    qint64 uploadTimerDeadlineMs = -1;
    std::function<qint64()> clock; // tests replace it
};

} // namespace telemetry

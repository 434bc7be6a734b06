#pragma once

#include "update/UpdateInfo.h"
#include "update/UpdateRules.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class ExchangeDeadline;
}

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Asks the vendor's server for a newer release on the configured channel, keeps the validated
// offer of the last check, and downloads an offer into a private temp file that is announced
// only after its digest and signature verified. One instance per run, on the GUI thread; every
// request is asynchronous and follows redirects only by our own rules.
class UpdateClient : public QObject
{
    Q_OBJECT

public:
    explicit UpdateClient(QObject *parent = nullptr);
    // The same client against another server (tests talk to their own on 127.0.0.1).
    UpdateClient(const QString &serverBaseUrl, QObject *parent);
    // The same client on the network access it is given, which it then owns (tests bring one
    // whose replies end as they need).
    UpdateClient(const QString &serverBaseUrl, QNetworkAccessManager *network, QObject *parent);
    ~UpdateClient() override;

    // The monotonic clock (milliseconds) that times whole exchanges; tests move theirs by hand.
    void setClock(std::function<qint64()> clock);
    // Whether a package could pass verification here at all (the build has its release key);
    // when not, no check is made and no offer is given. Tests of the offers in a build without
    // the key say it is there; the verification itself still refuses every package then.
    void setPackagesVerifiable(bool verifiable) { packagesVerifiable = verifiable; }

    bool isCheckInProgress() const { return checkReply != nullptr; }
    bool hasCachedUpdate() const { return cachedOffer.has_value(); }
    UpdateInfo cachedUpdate() const { return cachedOffer.value_or(UpdateInfo{}); }
    QDateTime lastCheckUtc() const { return lastCheck; }
    bool hasCompletedCheck() const { return completedCheck; }
    bool hasSucceededCheck() const { return succeededCheck; }
    bool isDownloadInProgress() const { return downloadReply != nullptr; }

    static QString currentVersion();
    static QString updateChannel();
    // The built-in server base URL, trimmed, without trailing slashes.
    static QString builtInServerBaseUrl();

    static bool validateUpdateInfo(const UpdateInfo &info, const QString &currentVersion,
                                   const QString &expectedChannel, QString *error);
    // Whether a redirect from `currentUrl` to `target` may be followed; the URL to request next
    // goes to `resolved`, a refusal's text to `error`.
    static bool validateRedirect(const QUrl &currentUrl, const QUrl &target, QUrl *resolved,
                                 QString *error);
    // The offer as read from the server's JSON object, not yet validated.
    static UpdateInfo offerFromJson(const QJsonObject &object);
    static QString serverErrorDetail(const QByteArray &body, const QString &networkError);
    static QString updateErrorMessage(int httpStatus, const QString &serverDetail,
                                      const QString &networkError, bool forDownload);
    // The name of the downloaded package of `version`, in a private folder of its own.
    static QString downloadFileName(const QString &version);
    // Why a check fails in a build that names no update server.
    static QString noServerText();
    // Why a check fails in a build that has no release key to verify a package with.
    static QString noReleaseKeyText();

signals:
    void updateAvailable(const UpdateInfo &info);
    void upToDate();
    void checkFailed(const QString &reason, bool silent);
    void downloadProgress(qint64 received, qint64 total);
    void downloadFinished(const UpdateInfo &info, const QString &localPath);
    void downloadFailed(const UpdateInfo &info, const QString &reason);

public slots:
    void checkNow(bool silent = true);
    void downloadUpdate(const UpdateInfo &info);
    void cancelDownload();

private slots:
    void onPeriodicTick();
    void onCheckReplyFinished();
    void onDownloadReplyFinished();
    void onDownloadProgress(qint64 received, qint64 total);
    void onDownloadReadyRead();

private:
    QString updateServerBaseUrl() const;
    void sendCheckRequest(const QUrl &url);
    static QUrl redirectTarget(QNetworkReply *reply);
    void endCheck();
    void failCheck(const QString &reason);
    void onCheckReadyRead();
    void onCheckDeadline();
    void watchForUndecodableBody(QNetworkReply *reply, QNetworkReply *const &current,
                                 bool *undecodable);

    void abortDownload(bool logCancel);
    void sendDownloadRequest(const QUrl &url);
    bool writeDownloadChunk(const QByteArray &bytes);
    bool openDownloadFile(QString *error);
    void discardDownloadFile();
    void failDownload(const UpdateInfo &info, const QString &reason);
    void onDownloadDeadline();
    bool downloadTimedOut(QNetworkReply::NetworkError error) const;

    QString serverBaseUrl;
    bool packagesVerifiable = false;
    QNetworkAccessManager *network = nullptr;
    QTimer *periodicTimer = nullptr;

    QNetworkReply *checkReply = nullptr;
    bool checkSilent = true;
    int checkRedirects = 0;
    bool checkBodyTooLarge = false;
    platform::ExchangeDeadline *checkDeadline = nullptr;
    bool checkTimedOut = false;        // the whole exchange ran past its deadline
    bool checkBodyUndecodable = false; // a compressed body that does not decompress
    std::optional<UpdateInfo> cachedOffer;
    QDateTime lastCheck;
    bool completedCheck = false;
    bool succeededCheck = false;

    QNetworkReply *downloadReply = nullptr;
    UpdateInfo currentDownload;
    QString downloadFolder;
    QString downloadPath;
    std::unique_ptr<QFile> downloadFile;
    bool writeFailed = false;
    QString writeError;
    bool downloadTooLarge = false;
    QByteArray downloadErrorBody; // of an answer other than 200, capped
    qint64 downloadedBytes = 0;
    QCryptographicHash downloadHash{QCryptographicHash::Sha256};
    int downloadRedirects = 0;
    platform::ExchangeDeadline *downloadDeadline = nullptr;
    bool downloadTooSlow = false;         // below the throughput floor
    bool downloadCutByClient = false;     // aborted here for a reason of our own
    bool downloadBodyUndecodable = false; // a compressed body that does not decompress
};

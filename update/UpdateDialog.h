#pragma once

#include "update/UpdateInfo.h"

#include <QDialog>
#include <QPointer>

class QCloseEvent;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class UpdateClient;

// Shows one update offer and lets the user install it now or later; a mandatory offer can only
// be installed or the application closed. Drives the download through the update client with a
// progress bar and a status line, explains a failed download, and passes a verified package on
// to the updater.
class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    UpdateDialog(UpdateClient *client, const UpdateInfo &info, QWidget *parent = nullptr);
    ~UpdateDialog() override;

    // "?" for 0 or less, else B, KB, MB (one decimal) or GB (two decimals).
    static QString formatDownloadSize(qint64 bytes);

    // Runs the box modally, then deletes it if it still exists; `clicked` tells whether `button`
    // was pressed. False when `guard` was destroyed meanwhile: the caller must not touch it.
    static bool execMessageBox(QObject *guard, QMessageBox *box, QPushButton *button,
                               bool *clicked);

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onInstallClicked();
    void onLaterClicked();
    void onCloseAppClicked();
    void onProgress(qint64 received, qint64 total);
    void onDownloadFinished(const UpdateInfo &info, const QString &localPath);
    void onDownloadFailed(const UpdateInfo &info, const QString &reason);
    void onNotesLinkClicked(const QUrl &url);

private:
    bool mayClose();
    void cancelActiveDownload();
    void setStatusText(const QString &text);
    // Hand-over of a verified package: a private copy of the updater taken from it and checked
    // against its manifest is started detached, then the application quits.
    void handOverToUpdater(const UpdateInfo &info, const QString &localPath);
    // A package refused for what it is must never be installed, not even by hand; only a failure
    // of ours to take the updater out of a package we accept leaves it for a manual install.
    enum class Preparation
    {
        Ready,
        PackageRefused,
        Failed
    };
    Preparation prepareBootstrap(const QString &zipPath, const QString &bootstrapPath,
                                 QString *error);
    bool startBootstrap(const UpdateInfo &info, const QString &zipPath,
                        const QString &bootstrapPath, const QString &workingFolder);
    void reportStartFailure(const QString &zipPath, const QString &bootstrapPath);
    void reportNotPrepared(const QString &zipPath, const QString &error);
    void reportRefused(const QString &zipPath, const QString &error);
    void endWithFolderButton(QMessageBox *box, QPushButton *openFolder, const QString &zipPath);

    QPointer<UpdateClient> client;
    UpdateInfo offer;
    bool downloadActive = false;
    bool closeRequested = false;
    QLabel *statusLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *installButton = nullptr;
    QPushButton *laterButton = nullptr;
    QPushButton *closeAppButton = nullptr;
};

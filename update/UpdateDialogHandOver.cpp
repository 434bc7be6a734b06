// The update dialog's last step: the verified package goes to the console updater.
#include "update/UpdateDialog.h"

#include "update/InstallFailureMarker.h"
#include "update/ReleaseVerifier.h"
#include "update/UpdateFolder.h"
#include "update/UpdateRules.h"
#include "update/UpdaterHandOver.h"

#include "app/boxes/MessageBoxes.h"
#include "logging/UserFacingError.h"
#include "platform/ExecutableNames.h"
#include "platform/PlatformAdvice.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QtDebug>

#include <filesystem>
#include <optional>

namespace {

const QString extractFallback = QStringLiteral("Не удалось распаковать установщик обновления");

std::filesystem::path fileSystemPath(const QString &path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// A new file only we can touch: a name planted by someone else, or a link, is not written through.
bool createPrivateFile(const QString &path, QString *error)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return true;
    *error = sanitizeErrorText(
        QStringLiteral("cannot create %1: %2").arg(QFileInfo(path).fileName(), file.errorString()),
        extractFallback);
    return false;
}

} // namespace

void UpdateDialog::handOverToUpdater(const UpdateInfo &info, const QString &localPath)
{
    // Beside the zip, in the download's private folder: nobody else can take the name first.
    const QString folder = QFileInfo(localPath).absolutePath();
    const QString bootstrap = QDir(folder).filePath(
        platform::updaterBootstrapTemplate().arg(QCoreApplication::applicationPid()));
    QFile::remove(bootstrap); // a copy of an earlier attempt of this run

    QString error;
    const Preparation preparation = prepareBootstrap(localPath, bootstrap, &error);
    if (preparation == Preparation::PackageRefused) {
        // A package kept earlier for a manual install stays: this one replaces nothing.
        reportRefused(localPath, error);
        return;
    }
    // An accepted package replaces any an earlier box told the operator to unpack by hand.
    updatefolder::releaseKeptFolders(QFileInfo(folder).absolutePath(), folder);
    if (preparation == Preparation::Failed) {
        reportNotPrepared(localPath, error);
        return;
    }
    if (startBootstrap(info, localPath, bootstrap, folder)) {
        // The updater waits for us to end: no window, this dialog included, may refuse the quit.
        closeRequested = true;
        accept();
        QCoreApplication::quit();
        return;
    }
    QFile::remove(bootstrap);
    reportStartFailure(localPath, bootstrap);
}

// Writes the updater of the zip to `bootstrapPath` and checks it against manifest.json; on
// failure nothing is left at that path and `error` says why. Bytes the package should not hold
// refuse it; only a failure of this machine (space, rights) leaves it for a manual install.
UpdateDialog::Preparation
UpdateDialog::prepareBootstrap(const QString &zipPath, const QString &bootstrapPath, QString *error)
{
    const QString entry = platform::updaterExecutableName();
    // The manifest is judged before anything is taken out: a package that names another
    // release, channel or updater is refused whatever else is wrong with it.
    QByteArray expected;
    std::optional<std::uint64_t> declaredSize;
    bool refused = false;
    if (!updatehandover::readUpdaterDigestFromManifest(fileSystemPath(zipPath), entry,
                                                       offer.version, offer.channel, &expected,
                                                       error, &declaredSize, &refused))
        return refused ? Preparation::PackageRefused : Preparation::Failed;
    if (!createPrivateFile(bootstrapPath, error))
        return Preparation::Failed;
    std::string message;
    if (!updatehandover::extractSingleEntry(fileSystemPath(zipPath), entry.toStdString(),
                                            fileSystemPath(bootstrapPath), &message, &refused,
                                            declaredSize)) {
        QFile::remove(bootstrapPath);
        *error = decodeNativeText(message, extractFallback);
        return refused ? Preparation::PackageRefused : Preparation::Failed;
    }
    // Extraction writes a plain file; the copy runs as a program, for us alone.
    if (!QFile::setPermissions(bootstrapPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner)) {
        QFile::remove(bootstrapPath);
        *error = extractFallback;
        return Preparation::Failed;
    }
    const QByteArray actual = ReleaseVerifier::sha256OfFile(bootstrapPath);
    if (actual.size() != 32) {
        QFile::remove(bootstrapPath);
        *error = extractFallback;
        return Preparation::Failed;
    }
    if (actual != expected) {
        QFile::remove(bootstrapPath);
        *error = QStringLiteral("Контрольная сумма SHA-256 файла %1 не совпадает с manifest.json")
                     .arg(entry);
        return Preparation::PackageRefused;
    }
    return Preparation::Ready;
}

bool UpdateDialog::startBootstrap(const UpdateInfo &info, const QString &zipPath,
                                  const QString &bootstrapPath, const QString &workingFolder)
{
    qInfo("[UpdateDialog] launching %s to install %s", qUtf8Printable(bootstrapPath),
          qUtf8Printable(info.version));
    const QStringList arguments = {
        QStringLiteral("--zip"),    zipPath,
        QStringLiteral("--target"), QCoreApplication::applicationDirPath(),
        QStringLiteral("--pid"),    QString::number(QCoreApplication::applicationPid()),
        QStringLiteral("--sha256"), QString::fromLatin1(info.sha256.toHex()),
        QStringLiteral("--sig"),    QString::fromLatin1(info.signature.toHex())};
    // Detached in a session of its own: the updater outlives us and is never waited for. Its
    // messages reach no one, so a failure is left in a marker for our next start.
    QProcess updater;
    updater.setProgram(bootstrapPath);
    updater.setArguments(arguments);
    updater.setWorkingDirectory(workingFolder);
    const QString marker = installfailure::markerPath();
    QDir().mkpath(QFileInfo(marker).absolutePath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(installfailure::markerVariable(), marker);
    updater.setProcessEnvironment(environment);
    return updater.startDetached();
}

void UpdateDialog::reportStartFailure(const QString &zipPath, const QString &bootstrapPath)
{
    // The box sends the operator to this zip: the next start must not remove it.
    updatefolder::keepForManualInstall(QFileInfo(zipPath).absolutePath(), offer.version);
    UserFacingError error;
    error.title = QStringLiteral("Ошибка запуска обновления");
    error.message =
        QStringLiteral("Не удалось автоматически запустить программу установки обновления.");
    error.hints = {platform::updaterStartBlockedHint(QFileInfo(bootstrapPath).fileName()),
                   QStringLiteral("Либо нажмите «Открыть папку», полностью закройте Quorvanta и "
                                  "распакуйте архив %1 поверх папки программы вручную.")
                       .arg(QFileInfo(zipPath).fileName())};
    error.details = QStringLiteral("updater: %1\nzip: %2")
                        .arg(bootstrapPath, QDir::toNativeSeparators(zipPath));
    QMessageBox *box =
        makeUserErrorBox(this, QMessageBox::Critical, error, QMessageBox::Ok, QMessageBox::Ok);
    QPushButton *openFolder =
        box->addButton(QStringLiteral("Открыть папку"), QMessageBox::ActionRole);
    endWithFolderButton(box, openFolder, zipPath);
}

void UpdateDialog::reportNotPrepared(const QString &zipPath, const QString &error)
{
    qWarning("[UpdateDialog] cannot bootstrap updater: %s", qUtf8Printable(error));
    // The box sends the operator to this zip: the next start must not remove it.
    updatefolder::keepForManualInstall(QFileInfo(zipPath).absolutePath(), offer.version);
    auto *box = new QMessageBox(this);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Обновление готово"));
    box->setTextFormat(Qt::RichText);
    box->setText(
        QStringLiteral(
            "<b>Quorvanta %1</b> успешно скачан и проверен.<br><br>Файл: <code>%2</code><br><br>"
            "Не удалось подготовить программу установки (%3).<br><br><b>Что можно "
            "сделать:</b><br>1. %4<br>2. Нажмите «Открыть папку», полностью закройте Quorvanta "
            "и распакуйте архив поверх папки установки вручную.")
            .arg(shownVersion(offer.version).toHtmlEscaped(),
                 QDir::toNativeSeparators(zipPath).toHtmlEscaped(), error.toHtmlEscaped(),
                 platform::updaterNotPreparedStep().toHtmlEscaped()));
    QPushButton *openFolder =
        box->addButton(QStringLiteral("Открыть папку"), QMessageBox::ActionRole);
    box->addButton(QMessageBox::Ok);
    localizeStandardButtons(box);
    endWithFolderButton(box, openFolder, zipPath);
}

void UpdateDialog::reportRefused(const QString &zipPath, const QString &error)
{
    qWarning("[UpdateDialog] update package refused: %s", qUtf8Printable(error));
    // Nobody may install it, by hand or otherwise: it goes with its private folder.
    const QString folder = QFileInfo(zipPath).absolutePath();
    QFile::remove(zipPath);
    QDir().rmdir(folder);

    progressBar->hide();
    installButton->setEnabled(true);
    if (laterButton)
        laterButton->setEnabled(true);
    const QString shown = sanitizeErrorText(error, extractFallback);
    setStatusText(QStringLiteral("Ошибка: пакет обновления отклонён: %1").arg(shown));

    UserFacingError refusal;
    refusal.title = QStringLiteral("Пакет обновления отклонён");
    refusal.message = QStringLiteral("Скачанный пакет Quorvanta %1 отклонён и удалён: %2")
                          .arg(shownVersion(offer.version), shown);
    refusal.hints = {QStringLiteral("Не устанавливайте этот пакет вручную: он не соответствует "
                                    "предложенному обновлению."),
                     QStringLiteral("Передайте текст из раздела «Подробности» администратору.")};
    refusal.details = shown;
    QMessageBox *box =
        makeUserErrorBox(this, QMessageBox::Critical, refusal, QMessageBox::Ok, QMessageBox::Ok);
    execMessageBox(this, box, nullptr, nullptr);
}

// Runs the box; when the dialog survived it, opens the zip's folder if asked and ends accepted.
// The zip stays where it is, so the user can unpack it by hand.
void UpdateDialog::endWithFolderButton(QMessageBox *box, QPushButton *openFolder,
                                       const QString &zipPath)
{
    bool clicked = false;
    if (!execMessageBox(this, box, openFolder, &clicked))
        return;
    if (clicked)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(zipPath).absolutePath()));
    accept();
}

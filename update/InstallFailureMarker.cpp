/*
 * Turns the note a failed install left on disk into a log event and a message box text.
 * consumeMarker reads the key=value lines, redacts the message, logs it, deletes the file and
 * hands back a report and an exit code; failedUpdateError takes those two values and chooses the
 * text. For an update that was not installed, it also asks lockFileAdvice whether this user can
 * use the install lock file. Nothing is kept in memory between calls, so deleting the marker is
 * what makes the report appear once.
 */
#include "update/InstallFailureMarker.h"

#include "update/UpdateClient.h"

#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"
#include "platform/LinkSafeFiles.h"
#include "platform/native/InstallFiles.h"
#include "updater/UpdaterProgram.h"
#include "updater/package/InstallJournal.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

namespace installfailure {

namespace {

constexpr qint64 maxMarkerBytes = 4096;

// The first line that starts with the key and '=' wins, and later duplicates are ignored. The text
// after that '=' may hold more of them: "message=a=b" gives "a=b". Trimming also drops the '\r' of
// a CRLF file. A missing key and an empty value both give an empty string.
QString valueOf(const QStringList &lines, const QString &key)
{
    for (const QString &line : lines) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).trimmed();
    }
    return {};
}

} // namespace

QString markerPath()
{
    return QDir(PersistentLogger::logDirectory())
        .filePath(QStringLiteral("last_update_failure.txt"));
}

QString markerVariable()
{
    return QString::fromLatin1(updater::failureMarkerVariable);
}

QString consumeMarker(const QString &path, int *exitCode)
{
    // Set before the early return, so the caller also gets -1 when there is no marker.
    if (exitCode)
        *exitCode = -1;
    QFile marker;
    // Only a regular file is read: a FIFO there would block the start, and a link would show
    // a line of some other file. Either is removed below like a read marker.
    const platform::LinkSafeOpen opened =
        platform::openWithoutFollowingLinks(marker, path, QIODevice::ReadOnly);
    if (opened == platform::LinkSafeOpen::Missing)
        return {};
    QString report;
    if (opened == platform::LinkSafeOpen::Opened) {
        const QStringList lines = QString::fromUtf8(marker.read(maxMarkerBytes)).split(u'\n');
        marker.close();
        // Stays false when the value is missing or not a whole number; the event then carries -1
        // and the caller keeps the -1 set above.
        bool exitKnown = false;
        const int code = valueOf(lines, QStringLiteral("exit")).toInt(&exitKnown);
        const QString message = logging::redactText(valueOf(lines, QStringLiteral("message")));
        // The message goes in last, so a "%1" inside it is not taken for a placeholder. Code 5
        // with "disk full" gives "exit code 5: disk full".
        report = message.isEmpty() ? QStringLiteral("exit code %1").arg(code)
                                   : QStringLiteral("exit code %1: %2").arg(code).arg(message);
        PersistentLogger::logEvent(QStringLiteral("update_not_installed"),
                                   {{QStringLiteral("exitCode"), exitKnown ? code : -1},
                                    {QStringLiteral("message"), message}});
        if (exitCode && exitKnown)
            *exitCode = code;
    }
    // Also reached when the open was refused. For a link this deletes the link itself and leaves
    // its target alone.
    QFile::remove(path);
    return report;
}

// Each state other than Usable fills both texts, so a caller needs to test only `problem`.
LockFileAdvice lockFileAdvice(const QString &applicationDir)
{
    const QString path = QDir(applicationDir).filePath(QLatin1StringView(updater::installLockName));
    const QString lockFile = QDir::toNativeSeparators(path);
    const QString noRights = QStringLiteral(" Если прав не хватает, обратитесь к администратору.");
    const QString removeFile = QStringLiteral("Удалите этот файл — программа создаст его заново.");
    switch (platform::lockFileUse(QFile::encodeName(path).toStdString())) {
    case platform::LockFileUse::Usable:
        break;
    case platform::LockFileUse::OpenToOthers:
        // The command on a line of its own, so the box never breaks it.
        return {QStringLiteral("Файл блокировки установки могут открыть другие пользователи:\n") +
                    lockFile,
                removeFile + noRights +
                    QStringLiteral(" Или оставьте доступ к файлу только его владельцу:\n"
                                   "chmod 600 ") +
                    lockFile};
    case platform::LockFileUse::NotPrivate:
        return {QStringLiteral("На месте файла блокировки установки — не личный файл владельца "
                               "папки программы, а ссылка, папка, файл другого пользователя или "
                               "файл со вторым именем:\n") +
                    lockFile,
                QStringLiteral("Удалите его — программа создаст файл заново.") + noRights};
    case platform::LockFileUse::ClosedToUser:
        return {QStringLiteral("Программа не может открыть файл блокировки установки: у "
                               "пользователя, под которым она запущена, нет к нему доступа:\n") +
                    lockFile,
                removeFile + noRights};
    }
    return {};
}

UserFacingError failedUpdateError(const QString &details, int exitCode,
                                  const QString &applicationDir)
{
    UserFacingError error;
    error.title = QStringLiteral("Обновление");
    error.details = details;
    // Here the program that runs is already the new one, so currentVersion() names the installed
    // version; in the text further down the same call names the version that stayed.
    if (exitCode == updater::exitInstalledButNotStarted) {
        error.message = QStringLiteral("Обновление до версии %1 установлено, но программа не "
                                       "была запущена автоматически после установки.")
                            .arg(UpdateClient::currentVersion());
        error.hints = {QStringLiteral("Если это повторится, передайте текст из раздела "
                                      "«Подробности» администратору.")};
        return error;
    }
    error.message = QStringLiteral("Обновление не установлено. Работает предыдущая версия %1.")
                        .arg(UpdateClient::currentVersion());
    error.hints = {
        QStringLiteral("Нажмите «Сервис → Проверить обновления...», чтобы повторить установку."),
        QStringLiteral("При повторных ошибках передайте текст из раздела «Подробности» "
                       "администратору.")};
    // Until the lock file is mended, a new attempt is refused for the same reason.
    if (const LockFileAdvice lock = lockFileAdvice(applicationDir); !lock.problem.isEmpty()) {
        error.message += QStringLiteral("\n\n") + lock.problem;
        // The retry hint is reworded while it is still first; after the prepend, first() would be
        // the repair step. The hints then read: repair, retry, administrator.
        error.hints.first() =
            QStringLiteral("Затем нажмите «Сервис → Проверить обновления...», чтобы повторить "
                           "установку.");
        error.hints.prepend(lock.repair);
    }
    return error;
}

} // namespace installfailure

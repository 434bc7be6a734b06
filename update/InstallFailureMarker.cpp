#include "update/InstallFailureMarker.h"

#include "update/UpdateClient.h"

#include "logging/PersistentLogger.h"
#include "logging/Redaction.h"
#include "platform/LinkSafeFiles.h"
#include "updater/UpdaterProgram.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

namespace installfailure {

namespace {

constexpr qint64 maxMarkerBytes = 4096;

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

QString consumeMarker(const QString &path)
{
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
        bool exitKnown = false;
        const int exitCode = valueOf(lines, QStringLiteral("exit")).toInt(&exitKnown);
        const QString message = logging::redactText(valueOf(lines, QStringLiteral("message")));
        report = message.isEmpty() ? QStringLiteral("exit code %1").arg(exitCode)
                                   : QStringLiteral("exit code %1: %2").arg(exitCode).arg(message);
        PersistentLogger::logEvent(QStringLiteral("update_not_installed"),
                                   {{QStringLiteral("exitCode"), exitKnown ? exitCode : -1},
                                    {QStringLiteral("message"), message}});
    }
    QFile::remove(path);
    return report;
}

UserFacingError notInstalledError(const QString &details)
{
    UserFacingError error;
    error.title = QStringLiteral("Обновление");
    error.message = QStringLiteral("Обновление не установлено. Работает предыдущая версия %1.")
                        .arg(UpdateClient::currentVersion());
    error.hints = {
        QStringLiteral("Нажмите «Сервис → Проверить обновления...», чтобы повторить установку."),
        QStringLiteral("При повторных ошибках передайте текст из раздела «Подробности» "
                       "администратору.")};
    error.details = details;
    return error;
}

} // namespace installfailure

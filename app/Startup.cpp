#include "app/Startup.h"

#include "platform/ExecutableNames.h"
#include "updater/package/InstallJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <filesystem>

namespace {

const char releaseVersion[] = "0.2.55";

std::filesystem::path toFileSystemPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

void removeUpdaterLeftovers()
{
    removeUpdaterLeftoversIn(QCoreApplication::applicationDirPath(),
                             QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

void removeUpdaterLeftoversIn(const QString &applicationDir, const QString &tempDir)
{
    if (!applicationDir.isEmpty()) {
        const QDir application(applicationDir);
        const QString bootstrap = application.filePath(platform::legacyBootstrapName());
        if (QFile::exists(bootstrap))
            QFile::remove(bootstrap);
        if (!updater::installWasInterrupted(toFileSystemPath(applicationDir))) {
            // Links to folders are not followed: nothing outside the folder is touched.
            QDirIterator backups(
                applicationDir, {QStringLiteral("*") + QLatin1StringView(updater::backupSuffix)},
                QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (backups.hasNext())
                QFile::remove(backups.next());
        }
    }
    if (!tempDir.isEmpty()) {
        const QFileInfoList copies = QDir(tempDir).entryInfoList({platform::updaterBootstrapGlob()},
                                                                 QDir::Files, QDir::Unsorted);
        for (const QFileInfo &copy : copies)
            QFile::remove(copy.absoluteFilePath());
    }
}

QString normalizeVersion(const QString &text)
{
    static const QRegularExpression threeNumbers(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"));
    QString version = text.trimmed();
    if (version.startsWith(u'v') || version.startsWith(u'V'))
        version.remove(0, 1);
    version = version.section(u'-', 0, 0).section(u'+', 0, 0);
    return threeNumbers.match(version).hasMatch() ? version : QString();
}

QString resolvedAppVersion()
{
    QString version = normalizeVersion(QString::fromLatin1(releaseVersion));
    if (version.isEmpty())
        version = normalizeVersion(QCoreApplication::applicationVersion());
    return version.isEmpty() ? QStringLiteral("0.2.1") : version;
}

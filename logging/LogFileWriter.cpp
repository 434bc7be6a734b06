#include "logging/LogFileWriter.h"

#include "platform/LinkSafeFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {
namespace {

const QString activeFileName = QStringLiteral("quorvanta.jsonl");

LogConfig withMinima(LogConfig config)
{
    config.maxFileBytes = qMax<qint64>(1, config.maxFileBytes);
    config.maxFiles = qMax(1, config.maxFiles);
    return config;
}

QString fileTimestampNow()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz"));
}

// Renames the name itself, even a link whose target is gone (QFile::rename refuses those).
bool renameEntry(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The log holds UIN fingerprints: its folder and files are for their user alone, whatever the
// umask. What an earlier version left open to others is closed; anything of another user is
// left alone.
void closeToOthers(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::fchmod(fd, info.st_mode & 0700);
}

void closeToOthers(const QString &path, int kindFlag)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | kindFlag);
    if (fd < 0)
        return;
    closeToOthers(fd);
    ::close(fd);
}

// Creates the log folder (its parents as usual) private to its user, or makes an existing one so.
bool makePrivateFolder(const QString &directory)
{
    const QString absolute = QDir(directory).absolutePath();
    QDir().mkpath(QFileInfo(absolute).path());
    const QByteArray native = QFile::encodeName(absolute);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    closeToOthers(absolute, O_DIRECTORY);
    return QFileInfo(absolute).isDir();
}

} // namespace

QString currentThreadTag()
{
    return QStringLiteral("0x") +
           QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16);
}

QString utcTimestampNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

LogFileWriter::LogFileWriter(LogConfig settings)
    : config(withMinima(std::move(settings))),
      activeFilePath(QDir(config.directory).filePath(activeFileName)),
      appVersion(QCoreApplication::applicationVersion())
{
    InsideLoggerScope scope;
    QMutexLocker lock(&mutex);
    openActiveFile();
    // Archives and set-aside files of an earlier version may still be open to others.
    const QDir logs(config.directory);
    for (const QString &name : logs.entryList({QStringLiteral("quorvanta*.jsonl")}, QDir::Files))
        closeToOthers(logs.filePath(name), 0);
}

LogFileWriter::~LogFileWriter()
{
    InsideLoggerScope scope;
    QMutexLocker lock(&mutex);
    if (file.isOpen()) {
        file.flush();
        file.close();
    }
}

bool LogFileWriter::isOpen() const
{
    QMutexLocker lock(&mutex);
    return file.isOpen();
}

bool LogFileWriter::openActiveFile()
{
    if (disabled)
        return false;
    if (!makePrivateFolder(config.directory))
        return false;
    if (!setAsideLinkedActiveFile())
        return false;
    if (QFileInfo::exists(activeFilePath))
        repairTornLastLine();
    return openForAppend();
}

// A link where the active file belongs would make every line land wherever it points.
bool LogFileWriter::setAsideLinkedActiveFile()
{
    if (!QFileInfo(activeFilePath).isSymLink())
        return true;
    const QString aside = setAsidePath();
    if (renameEntry(activeFilePath, aside)) {
        std::fprintf(stderr, "[LogFileWriter] %s was a link; moved aside to %s\n",
                     qPrintable(activeFilePath), qPrintable(aside));
        return true;
    }
    std::fprintf(stderr, "[LogFileWriter] %s is a link that cannot be moved aside; not logging\n",
                 qPrintable(activeFilePath));
    return false;
}

QString LogFileWriter::setAsidePath() const
{
    return QDir(config.directory)
        .filePath(QStringLiteral("quorvanta-corrupt-%1.jsonl").arg(fileTimestampNow()));
}

bool LogFileWriter::openForAppend()
{
    const auto opened = platform::openWithoutFollowingLinks(
        file, activeFilePath, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    if (opened != platform::LinkSafeOpen::Opened)
        return false;
    closeToOthers(file.handle());
    lastGoodSize = file.size();
    return true;
}

// Makes the file end in a line feed so that new lines stay whole: a last line that is complete
// JSON gets its missing line feed, anything else after the last line feed is cut away.
void LogFileWriter::repairTornLastLine()
{
    QFile torn;
    if (platform::openWithoutFollowingLinks(torn, activeFilePath,
                                            QIODevice::ReadWrite | QIODevice::ExistingOnly) !=
        platform::LinkSafeOpen::Opened)
        return;
    const qint64 size = torn.size();
    char last = 0;
    if (size == 0 || !torn.seek(size - 1) || torn.read(&last, 1) != 1 || last == '\n')
        return;

    qint64 start = 0;
    bool searchFailed = false;
    for (qint64 end = size;;) {
        const qint64 windowStart = end > repairWindowBytes ? end - repairWindowBytes : 0;
        if (!torn.seek(windowStart)) {
            searchFailed = true;
            break;
        }
        const QByteArray window = torn.read(end - windowStart);
        if (window.size() != end - windowStart) {
            searchFailed = true;
            break;
        }
        const qsizetype lineFeed = window.lastIndexOf('\n');
        if (lineFeed >= 0) {
            start = windowStart + lineFeed + 1;
            break;
        }
        if (windowStart == 0)
            break;
        end = windowStart;
    }

    if (searchFailed) {
        // Where the last line starts is unknown: remove nothing, just end the fragment so that
        // it stays one bad line instead of spoiling the next good one.
        if (torn.seek(size))
            torn.write("\n", 1);
        torn.flush();
        return;
    }

    const qint64 length = size - start;
    bool keep = false;
    if (length <= maxRepairableLineBytes && torn.seek(start)) {
        const QByteArray line = torn.read(length).trimmed();
        QJsonParseError error;
        keep = !line.isEmpty() && QJsonDocument::fromJson(line, &error).isObject() &&
               error.error == QJsonParseError::NoError;
    }
    if (keep && torn.seek(size))
        torn.write("\n", 1);
    else
        torn.resize(start);
    torn.flush();
}

bool LogFileWriter::writeLine(const QJsonObject &object)
{
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    const qint64 n = bytes.size();

    QMutexLocker lock(&mutex);
    if (disabled)
        return false;
    if (!file.isOpen() && !openActiveFile())
        return false;

    // The append position is the file's size including what is still buffered; asking the
    // file system instead would cost a flush and a stat per line.
    const qint64 currentSize = file.pos();
    if (currentSize > 0 && config.maxFileBytes < currentSize + n) {
        if (!file.flush()) {
            recoverAfterFailure();
            return false;
        }
        lastGoodSize = file.size();
        file.close();
        const QString archive = archivePath();
        bool rotated = false;
        if (!QFileInfo::exists(activeFilePath) || QFile::rename(activeFilePath, archive)) {
            if (openActiveFile()) {
                pruneArchives();
                rotated = true;
            } else if (QFileInfo::exists(archive) && !QFileInfo::exists(activeFilePath)) {
                QFile::rename(archive, activeFilePath);
            }
        }
        if (!rotated) {
            openActiveFile();
            return false;
        }
    }

    if (file.write(bytes) < n) {
        recoverAfterFailure();
        return false;
    }
    if (!config.flushEachRecord)
        return true;
    if (!file.flush()) {
        recoverAfterFailure();
        return false;
    }
    lastGoodSize = file.size();
    return true;
}

bool LogFileWriter::flush()
{
    InsideLoggerScope scope;
    QMutexLocker lock(&mutex);
    if (!file.isOpen())
        return !disabled;
    if (!file.flush()) {
        recoverAfterFailure();
        return false;
    }
    lastGoodSize = file.size();
    return true;
}

bool LogFileWriter::recoverAfterFailure()
{
    if (file.isOpen())
        file.close();

    bool truncated = false;
    const QFileInfo activeInfo(activeFilePath);
    const bool present = activeInfo.exists() || activeInfo.isSymLink();
    {
        QFile active;
        if (present &&
            platform::openWithoutFollowingLinks(active, activeFilePath,
                                                QIODevice::ReadWrite | QIODevice::ExistingOnly) ==
                platform::LinkSafeOpen::Opened) {
            // Never grow a file that someone else already made shorter.
            truncated = active.size() < lastGoodSize || active.resize(lastGoodSize);
            active.close();
        }
    }
    if (!truncated && present) {
        if (!renameEntry(activeFilePath, setAsidePath())) {
            disabled = true;
            return false;
        }
    }
    if (!disabled) {
        if (!makePrivateFolder(config.directory)) {
            disabled = true;
        } else {
            repairTornLastLine();
            if (!openForAppend())
                disabled = true;
        }
    }
    return truncated && !disabled;
}

QString LogFileWriter::archivePath()
{
    ++archiveCounter;
    return QDir(config.directory)
        .filePath(QStringLiteral("quorvanta-archive-%1-%2.jsonl")
                      .arg(fileTimestampNow())
                      .arg(archiveCounter, 6, 10, QLatin1Char('0')));
}

void LogFileWriter::pruneArchives()
{
    const QDir dir(config.directory);
    QStringList names =
        dir.entryList({QStringLiteral("quorvanta-archive-*.jsonl")}, QDir::Files, QDir::Name);
    const int keep = config.maxFiles >= 2 ? config.maxFiles - 1 : 0;
    while (names.size() > keep) {
        if (!QFile::remove(dir.filePath(names.first())))
            break;
        names.removeFirst();
    }
}

} // namespace logging

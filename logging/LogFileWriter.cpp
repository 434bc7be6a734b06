#include "logging/LogFileWriter.h"

#include "logging/Redaction.h"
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
// Written by crash capture into the log folder; another user's one is set aside here.
const QString crashMarkerName = QStringLiteral("last_crash.txt");

// A path on the terminal is redacted like any log line: a folder may be named by a long number.
QByteArray forTerminal(const QString &path)
{
    return redactText(path).toLocal8Bit();
}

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

// Renames the name itself, even a link whose target is gone (QFile::rename refuses those). An
// existing entry at `to` is never replaced; where the file system cannot tell, it is.
bool renameEntry(const QString &from, const QString &to, bool *taken = nullptr)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    if (taken)
        *taken = false;
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(),
                    RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        if (taken)
            *taken = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return std::rename(source.constData(), destination.constData()) == 0;
}

// What lies at `path` (not followed) that the log must never write into: a link, or anything
// another user owns. Null when it is missing or this user's own entry.
const char *whyNotOurs(const QString &path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return nullptr;
    if (S_ISLNK(info.st_mode))
        return "was a link";
    if (info.st_uid != ::geteuid())
        return "belonged to another user";
    return nullptr;
}

bool isOwnRegularFile(int fd)
{
    struct stat info = {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Opens an existing file without following a link, and only when it is this user's own.
bool openOwnExisting(QFile &file, const QString &path, QIODevice::OpenMode mode)
{
    if (platform::openWithoutFollowingLinks(file, path, mode | QIODevice::ExistingOnly) !=
        platform::LinkSafeOpen::Opened)
        return false;
    if (isOwnRegularFile(file.handle()))
        return true;
    file.close();
    return false;
}

enum class AppendOpen
{
    Opened,
    NotOurs, // a link, or a file of another user, lies at the name
    Failed
};

// The active file for appending: an existing one only when it is a regular file of this user
// (checked on the open descriptor), else a new one that nobody else can have opened before.
AppendOpen openOwnForAppend(QFile &file, const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(native.constData(), flags);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(native.constData(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return errno == ELOOP || errno == EEXIST ? AppendOpen::NotOurs : AppendOpen::Failed;
    struct stat info = {};
    const bool examined = ::fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        const bool foreign = examined && info.st_uid != ::geteuid();
        ::close(fd);
        return foreign ? AppendOpen::NotOurs : AppendOpen::Failed;
    }
    // Only the open itself had to be non-blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (file.isOpen())
        file.close();
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                   QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return AppendOpen::Failed;
    }
    return AppendOpen::Opened;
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

LogFileWriter::LogFileWriter(LogConfig settings, std::function<void()> betweenLookAndOpen)
    : config(withMinima(std::move(settings))),
      activeFilePath(QDir(config.directory).filePath(activeFileName)),
      appVersion(QCoreApplication::applicationVersion()),
      betweenLookAndOpen(std::move(betweenLookAndOpen))
{
    InsideLoggerScope scope;
    QMutexLocker lock(&mutex);
    openActiveFile();
    tidyOtherFiles();
}

// Archives, set-aside files and the crash marker of an earlier version may still be open to
// others. An archive or crash marker that another user put here is not ours to prune or to
// report: it goes aside.
void LogFileWriter::tidyOtherFiles()
{
    const QDir logs(config.directory);
    const QStringList names = logs.entryList({QStringLiteral("quorvanta*.jsonl"), crashMarkerName},
                                             QDir::Files | QDir::System | QDir::Hidden);
    for (const QString &name : names) {
        const QString path = logs.filePath(name);
        if (path == activeFilePath)
            continue;
        const char *why = whyNotOurs(path);
        if (why && !name.startsWith(QLatin1StringView("quorvanta-corrupt-")))
            setAside(path, why);
        else
            closeToOthers(path, 0);
    }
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
    if (!setAsideActiveFileOfOthers())
        return false;
    if (QFileInfo::exists(activeFilePath))
        repairTornLastLine();
    return openForAppend();
}

// A link where the active file belongs would make every line land wherever it points; a file
// another user put there would hand them every line, through a descriptor they keep.
bool LogFileWriter::setAsideActiveFileOfOthers()
{
    const char *why = whyNotOurs(activeFilePath);
    return !why || setAside(activeFilePath, why);
}

bool LogFileWriter::setAside(const QString &path, const char *why)
{
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString aside = setAsidePath(attempt);
        bool taken = false;
        if (renameEntry(path, aside, &taken)) {
            std::fprintf(stderr, "[LogFileWriter] %s %s; moved aside to %s\n",
                         forTerminal(path).constData(), why, forTerminal(aside).constData());
            return true;
        }
        if (!taken)
            break;
    }
    std::fprintf(stderr, "[LogFileWriter] %s %s and cannot be moved aside; not writing to it\n",
                 forTerminal(path).constData(), why);
    return false;
}

// The second and later set-aside files of the same millisecond carry a number.
QString LogFileWriter::setAsidePath(int attempt) const
{
    QString name = QStringLiteral("quorvanta-corrupt-%1").arg(fileTimestampNow());
    if (attempt > 1)
        name += QStringLiteral("-%1").arg(attempt);
    return QDir(config.directory).filePath(name + QStringLiteral(".jsonl"));
}

bool LogFileWriter::openForAppend()
{
    if (betweenLookAndOpen)
        betweenLookAndOpen();
    // A file planted after the look in openActiveFile goes aside too, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (openOwnForAppend(file, activeFilePath)) {
        case AppendOpen::Opened:
            closeToOthers(file.handle());
            lastGoodSize = file.size();
            return true;
        case AppendOpen::NotOurs:
            if (!setAsideActiveFileOfOthers())
                return false;
            break;
        case AppendOpen::Failed:
            return false;
        }
    }
    return false;
}

// Makes the file end in a line feed so that new lines stay whole: a last line that is complete
// JSON gets its missing line feed, anything else after the last line feed is cut away.
void LogFileWriter::repairTornLastLine()
{
    QFile torn;
    if (!openOwnExisting(torn, activeFilePath, QIODevice::ReadWrite))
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
        if (present && openOwnExisting(active, activeFilePath, QIODevice::ReadWrite)) {
            // Never grow a file that someone else already made shorter.
            truncated = active.size() < lastGoodSize || active.resize(lastGoodSize);
            active.close();
        }
    }
    if (!truncated && present) {
        const char *why = whyNotOurs(activeFilePath);
        if (!setAside(activeFilePath, why ? why : "could not be cut back")) {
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

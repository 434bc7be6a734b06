/*
 * Runs LogFileWriter on real files in a temporary folder and checks what is left on disk: repair
 * of a torn last line, rotation and pruning, the shape of the lines, recovery from failed writes,
 * and the treatment of links, file modes and other users' files. Failures are produced by
 * FileSizeLimit, which lowers a process-wide limit and lifts it when its scope ends, so the checks
 * after it run under normal conditions. Tests that loop over cases clear or overwrite the previous
 * case's files first.
 */
#include "LogTestSupport.h"

#include "logging/LogFileWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>

using namespace logging;
using logtest::readAll;
using logtest::writeAll;

namespace {

class LogFileWriterTest : public ::testing::Test
{
protected:
    LogConfig config(qint64 maxFileBytes = 5242880, int maxFiles = 10) const
    {
        LogConfig settings;
        settings.directory = dir.filePath(QStringLiteral("logs"));
        settings.maxFileBytes = maxFileBytes;
        settings.maxFiles = maxFiles;
        settings.echoToStderr = false;
        return settings;
    }
    // The fixture does not create this folder. The writer does so on opening, and tests that plant
    // files beforehand make it themselves.
    QString logs() const { return dir.filePath(QStringLiteral("logs")); }
    QString active() const { return dir.filePath(QStringLiteral("logs/quorvanta.jsonl")); }
    // The names hold a fixed-width time and then a fixed-width number, so sorting by name gives
    // the order of rotation as long as the clock does not step back.
    QStringList archives() const
    {
        return QDir(logs()).entryList({QStringLiteral("quorvanta-archive-*.jsonl")}, QDir::Files,
                                      QDir::Name);
    }
    // {"n":"xxx..."} plus line feed is exactly `bytes` long.
    static QJsonObject lineOf(int bytes, char fill = 'x')
    {
        // The text around the fill takes 6 bytes before it, 2 after it and 1 for the line feed, so
        // lineOf(60) holds 51 fill characters. bytes must be at least 9.
        return {{QStringLiteral("n"), QString(bytes - 9, QLatin1Char(fill))}};
    }

    QTemporaryDir dir;
};

TEST_F(LogFileWriterTest, OpeningRepairsATornLastLine)
{
    const QByteArray good = "{\"a\":1}\n";
    // A last line without a line feed is kept if it parses as a JSON object, and then gains just
    // the line feed, with its spaces untouched. Otherwise the file is cut back to the previous
    // line feed, or to nothing if there is none. An array such as [1,2] is valid JSON but still
    // goes.
    const struct
    {
        const char *name;
        QByteArray before;
        QByteArray after;
    } cases[] = {
        {"ends in a line feed", good + good, good + good},
        {"complete object without line feed", good + R"( {"b":2} )", good + R"( {"b":2} )" + "\n"},
        {"half an object", good + R"({"b":)", good},
        {"an array is no line", good + "[1,2]", good},
        {"no line feed at all", "garbage", ""},
        {"torn line longer than one window", good + "{\"x\":\"" + QByteArray(70000, 'y'), good},
        // Cut without being read, even though it is valid JSON.
        {"torn line over 1 MiB", good + "{\"x\":\"" + QByteArray(1048576, 'y') + "\"}", good},
    };
    QDir().mkpath(logs());
    for (const auto &c : cases) {
        writeAll(active(), c.before);
        {
            // Opening alone does the repair, as no line is written. The scope closes the writer
            // before the file is read back.
            LogFileWriter writer(config());
            ASSERT_TRUE(writer.isOpen()) << c.name;
        }
        EXPECT_EQ(readAll(active()), c.after) << c.name;
    }
}

TEST_F(LogFileWriterTest, RotatesIntoNumberedArchivesBeforeALineWouldOverflow)
{
    // Two lines of 60 bytes would make 120, above the limit of 100, so each new line first moves
    // the one before it into an archive. After a, b and c the first two are archived and c is
    // alone in the active file.
    LogFileWriter writer(config(100));
    ASSERT_TRUE(writer.writeLine(lineOf(60, 'a')));
    EXPECT_TRUE(archives().isEmpty());
    ASSERT_TRUE(writer.writeLine(lineOf(60, 'b')));
    ASSERT_TRUE(writer.writeLine(lineOf(60, 'c')));

    const QStringList names = archives();
    ASSERT_EQ(names.size(), 2);
    // The captured group is the running number, which starts at 000001 in a new folder.
    const QRegularExpression pattern(
        QStringLiteral(R"(^quorvanta-archive-\d{8}T\d{9}-(\d{6})\.jsonl$)"));
    EXPECT_EQ(pattern.match(names[0]).captured(1), QStringLiteral("000001"));
    EXPECT_EQ(pattern.match(names[1]).captured(1), QStringLiteral("000002"));
    EXPECT_TRUE(readAll(QDir(logs()).filePath(names[0])).contains("aaa"));
    EXPECT_TRUE(readAll(QDir(logs()).filePath(names[1])).contains("bbb"));
    EXPECT_TRUE(readAll(active()).contains("ccc"));
    EXPECT_EQ(readAll(active()).size(), 60);
}

TEST_F(LogFileWriterTest, RotationCountsWhatAnEarlierRunLeftInTheFile)
{
    {
        // The temporary writer is gone at the end of this statement and leaves 60 bytes behind.
        // The next writer has to count them, or its own 60 bytes would seem to fit under 100.
        LogFileWriter(config(100)).writeLine(lineOf(60, 'a'));
    }
    LogFileWriter writer(config(100));
    ASSERT_TRUE(writer.writeLine(lineOf(60, 'b')));
    EXPECT_EQ(archives().size(), 1);
    EXPECT_EQ(readAll(active()).size(), 60);
}

TEST_F(LogFileWriterTest, OversizedLineGoesIntoAnEmptyFileAndTheNextRotates)
{
    // Zero and negative limits do not switch rotation off; they act like a limit that any line
    // exceeds. An empty active file is not rotated, so the first line goes in and the second one
    // moves it out.
    for (const qint64 limit : {qint64(10), qint64(0), qint64(-5)}) {
        QDir(logs()).removeRecursively();
        LogFileWriter writer(config(limit));
        ASSERT_TRUE(writer.writeLine(lineOf(40)));
        EXPECT_TRUE(archives().isEmpty()) << limit;
        ASSERT_TRUE(writer.writeLine(lineOf(40)));
        EXPECT_EQ(archives().size(), 1) << limit;
        EXPECT_EQ(readAll(active()).size(), 40) << limit;
    }
}

TEST_F(LogFileWriterTest, PruningKeepsMaxFilesMinusOneArchives)
{
    // The active file counts towards maxFiles, so 3 leaves two archives and 1 leaves none.
    // Fourteen lines of 40 bytes under a limit of 50 cause 13 rotations, enough to force pruning
    // even where nine archives may stay.
    for (const auto &[maxFiles, kept] : {std::pair{1, 0}, std::pair{3, 2}, std::pair{10, 9}}) {
        QDir(logs()).removeRecursively();
        LogFileWriter writer(config(50, maxFiles));
        for (int i = 0; i < 14; ++i)
            ASSERT_TRUE(writer.writeLine(lineOf(40)));
        EXPECT_EQ(archives().size(), kept) << maxFiles;
    }
}

TEST_F(LogFileWriterTest, LinesHoldHeaderAndEventFieldsInSortedKeys)
{
    LogFileWriter writer(config());
    // Fields named like a header key lose to the header: "type", "event" and "version" are
    // overridden, and only "count" comes through from the caller.
    ASSERT_TRUE(writer.writeEvent(QStringLiteral("scan_start"),
                                  {{QStringLiteral("type"), QStringLiteral("mine")},
                                   {QStringLiteral("event"), QStringLiteral("other")},
                                   {QStringLiteral("version"), 1},
                                   {QStringLiteral("count"), 3}},
                                  QStringLiteral("2025-03-01T10:00:00.123Z"),
                                  QStringLiteral("0x2a")));
    // With no time and no thread given, the writer fills in both itself, which the patterns below
    // check.
    ASSERT_TRUE(writer.writeEvent(QStringLiteral("app_exit"), {}, QString(), QString()));
    const QByteArray text = readAll(active());
    const QList<QByteArray> lines = text.split('\n');
    // Two lines, and the empty piece after the last line feed.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0],
              R"({"count":3,"event":"scan_start","thread":"0x2a",)"
              R"("timestampUtc":"2025-03-01T10:00:00.123Z","type":"event","version":""})");
    const QJsonObject bare = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(bare.keys(), (QStringList{"event", "thread", "timestampUtc", "type", "version"}));
    EXPECT_TRUE(bare.value("thread").toString().startsWith("0x"));
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                    .match(bare.value("timestampUtc").toString())
                    .hasMatch());
}

TEST_F(LogFileWriterTest, MessageLinesNameFileFunctionAndLineOnlyWhenKnown)
{
    LogFileWriter writer(config());
    // Only the last part of the source path is logged, so main.cpp is expected below.
    const QMessageLogContext withSource("C:/src/app/main.cpp", 12, "int main()", "camera");
    // Null pointers must not become empty keys: file, function and line are left out, while the
    // category falls back to "default".
    const QMessageLogContext bare(nullptr, 0, nullptr, nullptr);
    ASSERT_TRUE(writer.writeMessage(QtWarningMsg, withSource, QStringLiteral("uin1234567890123456"),
                                    QString(), QString(), false));
    ASSERT_TRUE(
        writer.writeMessage(QtInfoMsg, bare, QStringLiteral("plain"), QString(), QString(), true));
    const QList<QJsonObject> lines = logtest::readLines(active());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].value("file").toString(), QStringLiteral("main.cpp"));
    EXPECT_EQ(lines[0].value("line").toInt(), 12);
    EXPECT_EQ(lines[0].value("function").toString(), QStringLiteral("int main()"));
    EXPECT_EQ(lines[0].value("category").toString(), QStringLiteral("camera"));
    EXPECT_EQ(lines[0].value("level").toString(), QStringLiteral("warning"));
    EXPECT_EQ(lines[0].value("message").toString(), QStringLiteral("uin[REDACTED_UIN]"));
    EXPECT_EQ(lines[0].value("type").toString(), QStringLiteral("qt"));
    EXPECT_EQ(lines[1].value("category").toString(), QStringLiteral("default"));
    EXPECT_EQ(lines[1].value("level").toString(), QStringLiteral("info"));
    for (const char *key : {"file", "function", "line"})
        EXPECT_FALSE(lines[1].contains(QLatin1StringView(key))) << key;
}

// A write that the file system refuses half way: the file size limit of this process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write simply fails, which is what the tests need. It stays ignored
        // after the limit is lifted.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        // Only the soft limit is lowered, so the destructor may raise it again without special
        // rights. It holds for every regular file the process writes, so keep the object's scope
        // short.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }

private:
    rlimit saved{};
};

TEST_F(LogFileWriterTest, FailedWriteIsCutBackToTheLastFlush)
{
    LogConfig settings = config();
    // Without a flush for each record a line stays in the buffer, so the failure shows up at
    // flush() and not at writeLine().
    settings.flushEachRecord = false;
    LogFileWriter writer(settings);
    ASSERT_TRUE(writer.writeLine(lineOf(50, 'a')));
    ASSERT_TRUE(writer.flush());
    {
        // 50 bytes are on disk and 50 more are waiting, so at most 30 of them fit below 80. That
        // torn part has to be cut off again.
        const FileSizeLimit limit(80);
        writer.writeLine(lineOf(50, 'b')); // buffered: fails only when flushed
        EXPECT_FALSE(writer.flush());
    }
    EXPECT_EQ(readAll(active()).size(), 50);
    EXPECT_TRUE(writer.isOpen());
    ASSERT_TRUE(writer.writeLine(lineOf(50, 'c')));
    ASSERT_TRUE(writer.flush());
    // The next line follows directly on the first 50 bytes, with nothing of the failed one in
    // between.
    EXPECT_EQ(readAll(active()), readAll(active()).left(50) +
                                     QJsonDocument(lineOf(50, 'c')).toJson(QJsonDocument::Compact) +
                                     "\n");
}

TEST_F(LogFileWriterTest, FileThatCannotBeTruncatedIsSetAsideAndAFreshOneStarted)
{
    LogFileWriter writer(config());
    ASSERT_TRUE(writer.isOpen());
    // The open file's name now leads to a folder, which cannot be cut back.
    ASSERT_TRUE(QFile::remove(active()));
    ASSERT_TRUE(QDir().mkdir(active()));
    {
        const FileSizeLimit limit(10);
        // Only 10 of the 30 bytes may be written, so this line is lost. The recovery runs within
        // the same call: the set-aside entry is there before anything else is written.
        EXPECT_FALSE(writer.writeLine(lineOf(30)));
    }
    // What was set aside is a folder, so the listing must not be limited to files.
    const QStringList corrupt = QDir(logs()).entryList(
        {QStringLiteral("quorvanta-corrupt-*.jsonl")}, QDir::AllEntries | QDir::NoDotAndDotDot);
    ASSERT_EQ(corrupt.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^quorvanta-corrupt-\d{8}T\d{9}\.jsonl$)")
                    .match(corrupt[0])
                    .hasMatch());
    EXPECT_FALSE(QFileInfo(active()).isSymLink());
    EXPECT_TRUE(writer.writeLine(lineOf(30)));
    EXPECT_EQ(readAll(active()).size(), 30);
}

TEST_F(LogFileWriterTest, OnceDisabledNothingTouchesTheDisk)
{
    LogFileWriter writer(config());
    ASSERT_TRUE(writer.isOpen());
    // The folder vanishes and a plain file takes its place: nothing can be truncated, set aside
    // or created any more.
    ASSERT_TRUE(QDir(logs()).removeRecursively());
    writeAll(logs(), "not a folder");
    {
        const FileSizeLimit limit(10);
        EXPECT_FALSE(writer.writeLine(lineOf(30)));
    }
    EXPECT_FALSE(writer.isOpen());

    // Even with a usable folder back in place the writer stays closed, and no active file may
    // appear.
    QFile::remove(logs());
    QDir().mkpath(logs());
    EXPECT_FALSE(writer.writeLine(lineOf(30)));
    EXPECT_FALSE(writer.flush());
    EXPECT_FALSE(QFileInfo::exists(active()));
}

TEST_F(LogFileWriterTest, LinkInPlaceOfTheActiveFileIsSetAsideNeverWrittenThrough)
{
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    // The missing line feed makes this a torn last line, so a repair that went through the link
    // would cut the file and be noticed.
    const QByteArray precious = "keep\nno line feed";
    const struct
    {
        const char *name;
        bool targetExists;
    } cases[] = {{"link to a file", true}, {"dangling link", false}};
    for (const auto &c : cases) {
        QDir(logs()).removeRecursively();
        QFile::remove(outside);
        QDir().mkpath(logs());
        if (c.targetExists)
            writeAll(outside, precious);
        ASSERT_TRUE(QFile::link(outside, active())) << c.name;
        // Set up before the writer opens, because the notice is printed during opening, and it
        // comes even with echoToStderr off.
        logtest::StderrCapture stderrText;
        {
            LogFileWriter writer(config());
            ASSERT_TRUE(writer.isOpen()) << c.name;
            EXPECT_TRUE(writer.writeLine(lineOf(30))) << c.name;
        }
        // A dangling link must not bring its target into being, which writing through it would do.
        EXPECT_EQ(QFileInfo::exists(outside), c.targetExists) << c.name;
        if (c.targetExists) {
            EXPECT_EQ(readAll(outside), precious) << c.name;
        }
        EXPECT_FALSE(QFileInfo(active()).isSymLink()) << c.name;
        EXPECT_EQ(readAll(active()).size(), 30) << c.name;
        // QDir lists broken links only when QDir::System is given, which the dangling case needs.
        const QFileInfoList aside = QDir(logs()).entryInfoList(
            {QStringLiteral("quorvanta-corrupt-*.jsonl")}, QDir::AllEntries | QDir::System);
        ASSERT_EQ(aside.size(), 1) << c.name;
        EXPECT_TRUE(aside[0].isSymLink()) << c.name;
        EXPECT_TRUE(stderrText.text().contains("link")) << c.name;
    }
}

// The line that tells of a file set aside is redacted like every log line: a home folder named
// by a personnel number shows as the marker, on the terminal as in the log.
TEST_F(LogFileWriterTest, SetAsideLineOnTheTerminalMasksALongNumberInThePath)
{
    LogConfig settings = config();
    settings.directory = dir.filePath(QStringLiteral("10045678/logs"));
    const QString linked = QDir(settings.directory).filePath(QStringLiteral("quorvanta.jsonl"));
    ASSERT_TRUE(QDir().mkpath(settings.directory));
    // The target does not exist and need not: a link under the active name is enough to have it
    // set aside and the notice printed.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside.txt")), linked));
    logtest::StderrCapture stderrText;
    {
        LogFileWriter writer(settings);
        ASSERT_TRUE(writer.isOpen());
    }
    const QByteArray line = stderrText.text();
    EXPECT_TRUE(line.contains("/[REDACTED_UIN]/logs/quorvanta.jsonl was a link; moved aside to "))
        << line.constData();
    EXPECT_TRUE(line.contains("/[REDACTED_UIN]/logs/quorvanta-corrupt-")) << line.constData();
    EXPECT_FALSE(line.contains("10045678")) << line.constData();
}

// The log holds UIN fingerprints: after the first start its folder is 0700 and its files 0600,
// whatever the umask, and a log that an earlier version left open to others is closed to them
// with its lines kept.
TEST_F(LogFileWriterTest, LogFolderAndFilesAreTheirUsersAlone)
{
    // lstat looks at the name itself and does not follow a link. If it fails, the result is 07777,
    // which matches none of the expected modes, so a missing file fails the check.
    const auto modeOf = [](const QString &path) {
        struct stat info = {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777
                                                                        : 07777u;
    };
    const QString archive = dir.filePath(QStringLiteral("logs/quorvanta-archive-1-000001.jsonl"));
    const QString crashMarker = dir.filePath(QStringLiteral("logs/last_crash.txt"));
    const struct
    {
        const char *name;
        bool earlierLog; // as an earlier version left it, with these modes
        // Used only with earlierLog; the first-start cases have nothing to apply them to.
        mode_t folderMode, fileMode;
        mode_t umask;
    } cases[] = {
        {"first start, umask 022", false, 0, 0, 022},
        {"first start, umask 000", false, 0, 0, 0},
        {"log of an earlier version", true, 0755, 0644, 022},
        {"log of an earlier version open to its group", true, 0750, 0640, 022},
        {"log of an earlier version writable by its group", true, 0770, 0660, 022},
    };
    for (const auto &c : cases) {
        QDir(logs()).removeRecursively();
        if (c.earlierLog) {
            ASSERT_TRUE(QDir().mkpath(logs()));
            writeAll(active(), "{\"a\":1}\n");
            writeAll(archive, "{\"b\":2}\n");
            writeAll(crashMarker, "terminate=1\n");
            ::chmod(QFile::encodeName(logs()).constData(), c.folderMode);
            for (const QString &file : {active(), archive, crashMarker})
                ::chmod(QFile::encodeName(file).constData(), c.fileMode);
        }
        // The umask belongs to the whole process, so it is put back right after the writer is
        // gone. With 0 it masks nothing, and the narrow modes must come from the writer itself.
        const mode_t previous = ::umask(c.umask);
        {
            LogFileWriter writer(config());
            EXPECT_TRUE(writer.writeLine(lineOf(30))) << c.name;
        }
        ::umask(previous);
        EXPECT_EQ(modeOf(logs()), 0700u) << c.name;
        EXPECT_EQ(modeOf(active()), 0600u) << c.name;
        if (c.earlierLog) {
            EXPECT_EQ(modeOf(archive), 0600u) << c.name;
            EXPECT_EQ(modeOf(crashMarker), 0600u) << c.name;
            EXPECT_EQ(readAll(archive), "{\"b\":2}\n") << c.name;
            EXPECT_EQ(readAll(crashMarker), "terminate=1\n") << c.name;
            // The old line is still at the front, so the file was closed to others in place and
            // appended to, not replaced.
            EXPECT_TRUE(readAll(active()).startsWith("{\"a\":1}\n")) << c.name;
        }
    }
}

// Another user who could put files into the log folder (left 1777 by a careless set-up) and
// keeps a descriptor of them: not one line reaches their file, not even one planted between the
// look at the name and its open, and nothing of theirs is cut, repaired or reported as ours. Their
// files go aside; the log goes on in a new file of its own.
TEST_F(LogFileWriterTest, FilesOfAnotherUserAreSetAsideNeverWrittenInto)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const uid_t otherUser = 65534;
    const auto ownerOf = [](const QString &path) {
        struct stat info = {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
    };
    const QString archive = dir.filePath(QStringLiteral("logs/quorvanta-archive-1-000001.jsonl"));
    const QString crashMarker = dir.filePath(QStringLiteral("logs/last_crash.txt"));
    // It is also a complete object, so a repair would add a line feed and the byte comparisons
    // would fail.
    const QByteArray planted = "{\"planted\":true}"; // a last line without its line feed
    enum class When
    {
        BeforeStart,
        BetweenLookAndOpen, // after the name was found free: only the opened descriptor tells
        WhileRunning,       // in place of the open active file, found by the failure recovery
    };
    const struct
    {
        const char *name;
        QString file;
        When when;
    } cases[] = {
        {"active file before the start", active(), When::BeforeStart},
        {"active file between the look and the open", active(), When::BetweenLookAndOpen},
        {"active file while the log runs", active(), When::WhileRunning},
        {"archive", archive, When::BeforeStart},
        {"crash marker", crashMarker, When::BeforeStart},
    };
    for (const auto &c : cases) {
        QDir(logs()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(logs()));
        ::chmod(QFile::encodeName(logs()).constData(), 01777);
        const auto plant = [&] {
            // Removing first gives the name a new file. Writing into an existing one would empty
            // the file the running writer has open instead of replacing it.
            QFile::remove(c.file);
            writeAll(c.file, planted);
            ::chmod(QFile::encodeName(c.file).constData(), 0666);
            ASSERT_EQ(::chown(QFile::encodeName(c.file).constData(), otherUser, otherUser), 0);
        };
        // The descriptor stays with the file through a rename, so reading it at the end shows
        // anything written into it, wherever it was moved.
        QFile held(c.file); // the other user's descriptor, kept from the moment it is planted
        const auto plantAndHold = [&] {
            plant();
            ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << c.name;
        };
        if (c.when == When::BeforeStart) {
            // A failed ASSERT only leaves the lambda it stands in, so the test has to check for it
            // here to stop.
            ASSERT_NO_FATAL_FAILURE(plantAndHold());
        }
        {
            bool plantedOnce = false;
            // This callback lets the test act between the look and the open. exchange lets it
            // plant just once, since a second planted file would spoil the count of one set aside.
            LogFileWriter writer(config(), [&] {
                if (c.when == When::BetweenLookAndOpen && !std::exchange(plantedOnce, true))
                    plantAndHold();
            });
            ASSERT_TRUE(writer.isOpen()) << c.name;
            ASSERT_TRUE(writer.writeLine(lineOf(30))) << c.name;
            if (c.when == When::WhileRunning) {
                ASSERT_NO_FATAL_FAILURE(plantAndHold());
                const FileSizeLimit limit(10); // the next write fails, the recovery looks again
                EXPECT_FALSE(writer.writeLine(lineOf(30))) << c.name;
            }
            // Follows the recovery in the running case; it must end up as the last line of the
            // writer's own file.
            EXPECT_TRUE(writer.writeLine(lineOf(40))) << c.name;
            EXPECT_TRUE(writer.flush()) << c.name;
        }
        EXPECT_EQ(held.readAll(), planted) << c.name;

        const QFileInfoList aside = QDir(logs()).entryInfoList(
            {QStringLiteral("quorvanta-corrupt-*.jsonl")}, QDir::Files | QDir::System);
        EXPECT_EQ(aside.size(), 1) << c.name;
        for (const QFileInfo &file : aside) {
            EXPECT_EQ(readAll(file.filePath()), planted) << c.name;
            // The owner is unchanged, so the file was moved and not copied.
            EXPECT_EQ(ownerOf(file.filePath()), otherUser) << c.name;
        }
        EXPECT_EQ(ownerOf(active()), ::geteuid()) << c.name;
        EXPECT_FALSE(readAll(active()).contains("planted")) << c.name;
        EXPECT_TRUE(readAll(active()).endsWith(
            QJsonDocument(lineOf(40)).toJson(QJsonDocument::Compact) + "\n"))
            << c.name;
        // The active name is taken again by the writer's new file; the other names must be free
        // once their file has gone aside.
        if (c.file != active()) {
            EXPECT_FALSE(QFileInfo::exists(c.file)) << c.name;
        }
    }
}

TEST_F(LogFileWriterTest, UncreatableDirectoryLeavesTheWriterClosed)
{
    // A plain file as parent makes the directory impossible to create even for root, which a
    // folder without write permission would not. Writing must then return false.
    writeAll(dir.filePath(QStringLiteral("file")), "x");
    LogConfig settings = config();
    settings.directory = dir.filePath(QStringLiteral("file/logs"));
    LogFileWriter writer(settings);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_FALSE(writer.writeLine(lineOf(30)));
}

} // namespace

// Start-up helpers: versions and ids, the single-instance lock (also against the real program),
// crash capture in a child that really crashes, and the leftovers walk's limits.

#include "AppProcess.h"
#include "LogCapture.h"

#include "app/Startup.h"
#include "common/Watchdog.h"
#include "logging/LogConfig.h"
#include "logging/PersistentLogger.h"
#include "platform/PlatformAdvice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include <exception>
#include <sys/stat.h>

namespace {

// ---- Versions and ids

TEST(StartupVersions, NormalizeVersionKeepsOnlyThreeNumbers)
{
    const struct
    {
        const char *text;
        const char *expected;
    } cases[] = {
        {"  v1.2.3-beta+7  ", "1.2.3"},
        {"V10.0.22", "10.0.22"},
        {"1.2.3+build", "1.2.3"},
        {"10.20.30+x", "10.20.30"},
        {"1.2", ""},
        {"V1.2.3.4", ""},
        {"vv1.2.3", ""},
        {"", ""},
        {"1.2.x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeVersion(QString::fromLatin1(c.text)), QString::fromLatin1(c.expected))
            << c.text;
    EXPECT_EQ(resolvedAppVersion(), QStringLiteral("0.2.55"));
}

TEST(StartupVersions, AbbreviateIdKeepsBothEndsOfLongIds)
{
    const QString fifteen = QStringLiteral("abcdefghijklmno");
    EXPECT_EQ(abbreviateId(fifteen), fifteen);
    EXPECT_EQ(abbreviateId(QStringLiteral("0123456789abcdef")),
              QStringLiteral("01234567...89abcdef"));
    const QString forty = QString(40, u'x').replace(0, 8, QStringLiteral("AAAAAAAA"));
    EXPECT_EQ(abbreviateId(forty), QStringLiteral("AAAAAAAA...xxxxxxxx"));
    EXPECT_EQ(abbreviateId(QString()), QString());
}

// ---- Single instance

TEST(StartupSingleInstance, SecondGuardIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir folder;
    auto first = std::make_unique<SingleInstanceGuard>(folder.path());
    ASSERT_EQ(first->outcome(), SingleInstanceGuard::Outcome::Acquired);
    EXPECT_EQ(SingleInstanceGuard(folder.path()).outcome(),
              SingleInstanceGuard::Outcome::OtherInstanceRuns);
    first.reset();
    EXPECT_EQ(SingleInstanceGuard(folder.path()).outcome(), SingleInstanceGuard::Outcome::Acquired);
}

TEST(StartupSingleInstance, LockOfAProcessThatIsGoneIsTakenOver)
{
    QProcess gone;
    gone.start(QStringLiteral("/bin/true"));
    ASSERT_TRUE(gone.waitForFinished(10000));
    const qint64 deadPid = gone.processId() > 0 ? gone.processId() : 999999;
    QTemporaryDir folder;
    QFile lock(folder.filePath(QStringLiteral("Quorvanta_SingleInstance.lock")));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(deadPid) + "\nQuorvanta\n" +
               QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    EXPECT_EQ(SingleInstanceGuard(folder.path()).outcome(), SingleInstanceGuard::Outcome::Acquired);
}

TEST(StartupSingleInstance, UnusableFolderRunsWithoutTheGuard)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("plain-file"));
    QFile blocker(file);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(SingleInstanceGuard(file).outcome(), SingleInstanceGuard::Outcome::Unavailable);
}

#ifndef Q_OS_WIN
// The real program holds the lock in the per-user runtime folder while it runs and frees it
// when it ends.
TEST(StartupSingleInstance, RunningProgramHoldsTheLockInTheRuntimeFolder)
{
    QTemporaryDir runtime;
    QTemporaryDir data;
    QProcess app;
    apptest::startProgram(app, data.path(), runtime.path());
    ASSERT_TRUE(app.waitForStarted(10000));
    QByteArray stderrText;
    const bool started = apptest::waitUntilLogging(app, stderrText);
    const auto whileRunning = SingleInstanceGuard(runtime.path()).outcome();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));
    ASSERT_TRUE(started) << stderrText.constData();
    EXPECT_EQ(whileRunning, SingleInstanceGuard::Outcome::OtherInstanceRuns);
    EXPECT_EQ(SingleInstanceGuard(runtime.path()).outcome(),
              SingleInstanceGuard::Outcome::Acquired);

    // Its "app_start" carries the machine description.
    QFile log(apptest::programLogPath(data.path()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QJsonObject machine;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QLatin1StringView("event")).toString() == QLatin1StringView("app_start"))
            machine = object.value(QLatin1StringView("machine")).toObject();
    }
    for (const char *key : {"cpu_arch", "cpu_logical_cores", "ram_total_mb", "os_kernel"})
        EXPECT_TRUE(machine.contains(QLatin1StringView(key))) << key;
}
#endif

#ifndef Q_OS_WIN
// An account named by a personnel number: its data folder, and so the log folder, holds a number
// of eight digits standing alone. Like any such number it is masked on the terminal line that
// names the log folder and in "app_start"; the log is still where its folder is.
TEST(StartupLogFolder, ALongNumberInTheLogFolderIsMaskedOnTheTerminalAndInAppStart)
{
    QTemporaryDir root;
    const QString dataHome = root.filePath(QStringLiteral("10045678/.local/share"));
    ASSERT_TRUE(QDir().mkpath(dataHome));
    QProcess app;
    apptest::startProgram(app, dataHome, root.path());
    ASSERT_TRUE(app.waitForStarted(10000));
    QByteArray stderrText;
    const bool started = apptest::waitUntilLogging(app, stderrText);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));
    ASSERT_TRUE(started) << stderrText.constData();

    const QString masked =
        root.filePath(QStringLiteral("[REDACTED_UIN]/.local/share/Quorvanta/Quorvanta/logs"));
    EXPECT_TRUE(stderrText.contains("Persistent logs: " + masked.toUtf8() + '\n'))
        << stderrText.constData();
    EXPECT_FALSE(stderrText.contains("10045678")) << stderrText.constData();
    QFile log(apptest::programLogPath(dataHome));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList named;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QLatin1StringView("event")).toString() == QLatin1StringView("app_start"))
            named.append(object.value(QLatin1StringView("logDirectory")).toString());
    }
    EXPECT_EQ(named, QStringList{masked});
}
#endif

TEST(StartupSingleInstance, SecondStartShowsTheInformationBoxWithTwoHints)
{
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        icon = box->icon();
        buttons = int(box->buttons().size());
        box->accept();
    });
    showSecondInstanceBox();
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(buttons, 1);
    EXPECT_TRUE(text.contains(QStringLiteral("Приложение Quorvanta уже запущено.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Найдите открытое окно Quorvanta на панели задач")));
    EXPECT_TRUE(text.contains(platform::hiddenInstanceHint()));
#ifndef _WIN32
    EXPECT_TRUE(text.contains(QStringLiteral("pkill -x Quorvanta")));
    EXPECT_FALSE(text.contains(QStringLiteral(".exe")));
#endif
}

// ---- Crash capture

using windowtest::LogCapture;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void segfault()
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

struct CrashCase
{
    const char *name;
    void (*crash)();
    int signalNumber;
    const char *marker; // regular expression of the whole file
};

class StartupCrashCapture : public ::testing::TestWithParam<CrashCase>
{};

// A child armed with crash capture dies the way it would without it, leaving the marker; the
// next start reports it once and deletes it.
TEST_P(StartupCrashCapture, CrashLeavesAMarkerThatTheNextStartReports)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const CrashCase &c = GetParam();
    QTemporaryDir logs;
    const QString marker = logs.filePath(QStringLiteral("last_crash.txt"));
    EXPECT_EXIT(
        {
            installCrashCapture(logs.path());
            c.crash();
        },
        ::testing::KilledBySignal(c.signalNumber), "");

    const QByteArray written = readAll(marker);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A") + QLatin1StringView(c.marker) +
                                   QStringLiteral("\\z"))
                    .match(QString::fromLatin1(written))
                    .hasMatch())
        << written.constData();

    LogCapture log;
    ASSERT_TRUE(log.ok());
    installCrashCapture(logs.path());
    const QList<QJsonObject> reported = log.events(QStringLiteral("previous_app_crash"));
    ASSERT_EQ(reported.size(), 1);
    // An address of sixteen decimal digits is masked by the log's UIN redaction; the rest stays.
    const QString details = reported.first().value(QLatin1StringView("details")).toString();
    const QString line = QString::fromLatin1(written).trimmed();
    EXPECT_TRUE(details == line || details.startsWith(line.section(u' ', 0, 0) + u' '))
        << details.toStdString();
    EXPECT_FALSE(QFile::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StartupCrashCapture,
    ::testing::Values(CrashCase{"NullWrite", segfault, SIGSEGV,
                                "exception=0x0000000B addr=0x(?!0{16})[0-9A-F]{16}\\n"},
                      CrashCase{"RaisedFpe", [] { std::raise(SIGFPE); }, SIGFPE,
                                "exception=0x00000008 addr=0x[0-9A-F]{16}\\n"},
                      CrashCase{"Terminate", [] { std::terminate(); }, SIGABRT, "terminate=1\\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StartupCrashMarker, EmptyMarkerIsDeletedWithoutAnEvent)
{
    QTemporaryDir logs;
    const QString marker = logs.filePath(QStringLiteral("last_crash.txt"));
    QFile(marker).open(QIODevice::WriteOnly);
    LogCapture log;
    ASSERT_TRUE(log.ok());
    EXPECT_TRUE(consumePreviousCrashMarker(marker).isEmpty());
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(log.events(QStringLiteral("previous_app_crash")).isEmpty());
}

TEST(StartupCrashMarker, LongMarkerIsReportedWithItsFirst256Bytes)
{
    QTemporaryDir logs;
    const QString marker = logs.filePath(QStringLiteral("last_crash.txt"));
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(255, 'a') + QStringLiteral("ж").toUtf8() + QByteArray(100, 'b'));
    file.close();
    const QString details = consumePreviousCrashMarker(marker);
    EXPECT_EQ(details, QString(255, u'a') + QChar(0xFFFD)); // the cut sequence
    EXPECT_FALSE(QFile::exists(marker));
}

// What lies at the marker's name, put there before the start or while the program runs: a FIFO
// that would block the open, or a link to another file.
struct PlantedMarker
{
    const char *name;
    bool fifo;
};

class StartupCrashMarkerPlanted : public ::testing::TestWithParam<PlantedMarker>
{
protected:
    void plant()
    {
        const QByteArray path = QFile::encodeName(marker);
        if (GetParam().fifo)
            ::mkfifo(path.constData(), 0600);
        else
            QFile::link(victim, marker);
    }
    bool markerNameExists() const
    {
        struct stat info = {};
        return ::lstat(QFile::encodeName(marker).constData(), &info) == 0;
    }

    QTemporaryDir logs;
    const QString marker = logs.filePath(QStringLiteral("last_crash.txt"));
    const QString victim = logs.filePath(QStringLiteral("victim.txt"));
    const QByteArray victimText = "a line of another file\n";
};

// Read at the start: removed unread, nothing logged, and the start goes on.
TEST_P(StartupCrashMarkerPlanted, IsRemovedUnreadAtTheStart)
{
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(victimText);
    file.close();
    plant();
    LogCapture log;
    ASSERT_TRUE(log.ok());
    QString details;
    {
        const qvtest::Watchdog watchdog(std::chrono::seconds(20), GetParam().name);
        details = consumePreviousCrashMarker(marker);
    }
    EXPECT_TRUE(details.isEmpty()) << details.toStdString();
    EXPECT_FALSE(markerNameExists());
    EXPECT_EQ(readAll(victim), victimText);
    EXPECT_TRUE(log.events(QStringLiteral("previous_app_crash")).isEmpty());
}

// Written by the crash handler: a new file takes the name; the FIFO does not hold the dying
// process, and nothing is written through the link.
TEST_P(StartupCrashMarkerPlanted, CrashWritesANewFileInItsPlace)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(victimText);
    file.close();
    {
        const qvtest::Watchdog watchdog(std::chrono::seconds(60), GetParam().name);
        EXPECT_EXIT(
            {
                installCrashCapture(logs.path());
                plant(); // while the program runs
                std::raise(SIGSEGV);
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    }
    EXPECT_EQ(readAll(victim), victimText);
    struct stat info = {};
    ASSERT_EQ(::lstat(QFile::encodeName(marker).constData(), &info), 0);
    // Reading a FIFO that is still there would wait for a writer that never comes.
    ASSERT_TRUE(S_ISREG(info.st_mode)) << "the marker is not a new regular file";
    EXPECT_TRUE(readAll(marker).startsWith("exception=0x0000000B addr=0x"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartupCrashMarkerPlanted,
                         ::testing::Values(PlantedMarker{"Fifo", true},
                                           PlantedMarker{"SymbolicLink", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Leftovers

// Run from the home folder (a binary copied there), the backup walk does not sweep it.
TEST(StartupLeftovers, HomeFolderIsNeverWalkedForBackups)
{
    const QString home = QDir::homePath();
    const QString backup = QDir(home).filePath(QStringLiteral("docs/report.quorvanta-bak"));
    QDir().mkpath(QFileInfo(backup).absolutePath());
    QFile file(backup);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    removeUpdaterLeftoversIn(home, QString());
    removeUpdaterLeftoversIn(QFileInfo(home).absolutePath(), QString()); // the folder above it
    EXPECT_TRUE(QFile::exists(backup));
    QFile::remove(backup);
}

} // namespace

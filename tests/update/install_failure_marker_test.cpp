// The marker a failed update leaves for the next start: written by the real updater, read once,
// and never read through something put in its place.
#include "app/LogCapture.h"
#include "common/Watchdog.h"
#include "update/InstallFailureMarker.h"
#include "update/UpdateClient.h"
#include "updater/UpdaterProgram.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using windowtest::LogCapture;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool nameExists(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Runs the updater on `zip` and `target` as the application hands over, with the marker at
// `marker`; its exit code, or -1 when it did not end.
int runUpdater(const QString &marker, const QString &zip, const QString &target)
{
    QProcess updater;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(installfailure::markerVariable(), marker);
    environment.insert(QStringLiteral("QUORVANTA_TEST_RELEASE_PUBKEY_HEX"),
                       QStringLiteral(QV_TEST_RELEASE_PUBKEY_HEX));
    updater.setProcessEnvironment(environment);
    updater.start(QStringLiteral(QV_UPDATER_SEAMED_BINARY),
                  {QStringLiteral("--zip"), zip, QStringLiteral("--target"), target,
                   QStringLiteral("--pid"), QString::number(QCoreApplication::applicationPid()),
                   QStringLiteral("--sha256"), QString(64, u'a'), QStringLiteral("--sig"),
                   QString(128, u'b')});
    return updater.waitForFinished(30000) ? updater.exitCode() : -1;
}

// The updater refuses a zip that is not there before it waits for anything (exit code 2); this
// folder holds no program to start again, but the next start tells the operator.
TEST(FailedUpdateMarker, RefusalBeforeTheWaitIsToldAtTheNextStart)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("last_update_failure.txt"));
    EXPECT_EQ(runUpdater(marker, dir.filePath(QStringLiteral("gone.zip")), dir.path()), 2);

    LogCapture log;
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(installfailure::consumeMarker(marker), QStringLiteral("exit code 2: zip not found"));
    EXPECT_FALSE(nameExists(marker));
    const QList<QJsonObject> events = log.events(QStringLiteral("update_not_installed"));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().value(QLatin1StringView("exitCode")).toInt(), 2);
}

// A lock file that other users may open turns the install away before the wait. Every later
// attempt would be turned away too, so the next start's box names the file and how to mend it
// instead of asking for another attempt alone; once it is mended, the box is the usual one.
TEST(FailedUpdateMarker, RefusalForTheLockFileNamesItAndHowToMendIt)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("last_update_failure.txt"));
    const QString target = dir.filePath(QStringLiteral("app"));
    const QString lock = QDir(target).filePath(QStringLiteral("quorvanta-install.lock"));
    const QString zip = dir.filePath(QStringLiteral("Quorvanta-0.2.56.zip"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::Permissions(0x7755)));
    ASSERT_TRUE(writeFile(lock, ""));
    ASSERT_TRUE(QFile::setPermissions(lock, QFileDevice::Permissions(0x6644)));
    ASSERT_TRUE(writeFile(zip, "refused before it is read"));
    EXPECT_EQ(runUpdater(marker, zip, target), 2);

    int exitCode = -1;
    const QString report = installfailure::consumeMarker(marker, &exitCode);
    EXPECT_EQ(report, QStringLiteral("exit code 2: install lock file quorvanta-install.lock may be "
                                     "opened by other users; refusing to install"));
    const QString notInstalled = QStringLiteral("Обновление не установлено. Работает предыдущая "
                                                "версия %1.")
                                     .arg(UpdateClient::currentVersion());
    const QString checkAgain = QStringLiteral("«Сервис → Проверить обновления...», чтобы "
                                              "повторить установку.");
    const QString passOn = QStringLiteral("При повторных ошибках передайте текст из раздела "
                                          "«Подробности» администратору.");
    const UserFacingError box = installfailure::failedUpdateError(report, exitCode, target);
    EXPECT_EQ(box.message, notInstalled +
                               QStringLiteral("\n\nФайл блокировки установки могут открыть другие "
                                              "пользователи:\n") +
                               lock);
    EXPECT_EQ(box.hints,
              QStringList({QStringLiteral("Удалите этот файл — программа создаст его заново. Если "
                                          "прав не хватает, обратитесь к администратору. Или "
                                          "оставьте доступ к файлу только его владельцу:\nchmod "
                                          "600 ") +
                               lock,
                           QStringLiteral("Затем нажмите ") + checkAgain, passOn}));
    EXPECT_EQ(box.details, report);

    ASSERT_TRUE(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
    const UserFacingError mended = installfailure::failedUpdateError(report, exitCode, target);
    EXPECT_EQ(mended.message, notInstalled);
    EXPECT_EQ(mended.hints, QStringList({QStringLiteral("Нажмите ") + checkAgain, passOn}));
}

// A FIFO at the marker's name would hold the start before the window is drawn; a link would show
// a line of another file in the box. Either is removed unread, and the start goes on.
TEST(FailedUpdateMarker, WhatIsNotARegularFileIsRemovedUnread)
{
    const struct
    {
        const char *name;
        bool fifo;
    } cases[] = {{"FIFO", true}, {"symbolic link", false}};
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("last_update_failure.txt"));
        const QString victim = dir.filePath(QStringLiteral("victim.txt"));
        ASSERT_TRUE(writeFile(victim, "exit=1\nmessage=a line of another file\n"));
        if (c.fifo)
            ASSERT_EQ(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
        else
            ASSERT_TRUE(QFile::link(victim, marker));

        LogCapture log;
        ASSERT_TRUE(log.ok());
        QString report;
        {
            const qvtest::Watchdog watchdog(std::chrono::seconds(20), c.name);
            report = installfailure::consumeMarker(marker);
        }
        EXPECT_TRUE(report.isEmpty()) << c.name << ": " << report.toStdString();
        EXPECT_FALSE(nameExists(marker)) << c.name;
        EXPECT_EQ(readAll(victim), "exit=1\nmessage=a line of another file\n") << c.name;
        EXPECT_TRUE(log.events(QStringLiteral("update_not_installed")).isEmpty()) << c.name;
    }
}

// An update that was installed, after which the program could not be started, is told as
// installed in the version now running; every other failure, and a marker without a code, as not
// installed.
TEST(FailedUpdateMarker, InstalledButNotStartedIsToldAsInstalled)
{
    const struct
    {
        QByteArray content;
        int exitCode;
        QString message;
    } cases[] = {
        {"exit=5\nmessage=installed, but the application could not be started again\n", 5,
         QStringLiteral("Обновление до версии %1 установлено, но программа не была запущена "
                        "автоматически после установки.")},
        {"exit=1\nmessage=sha256 mismatch for core.dll\n", 1,
         QStringLiteral("Обновление не установлено. Работает предыдущая версия %1.")},
        {"message=no code\n", -1,
         QStringLiteral("Обновление не установлено. Работает предыдущая версия %1.")},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("last_update_failure.txt"));
        ASSERT_TRUE(writeFile(marker, c.content));
        int exitCode = 0;
        const QString report = installfailure::consumeMarker(marker, &exitCode);
        EXPECT_EQ(exitCode, c.exitCode) << c.content.constData();
        const UserFacingError error =
            installfailure::failedUpdateError(report, exitCode, dir.path());
        EXPECT_EQ(error.message, c.message.arg(UpdateClient::currentVersion()))
            << c.content.constData();
        EXPECT_EQ(error.details, report) << c.content.constData();
    }
}

} // namespace

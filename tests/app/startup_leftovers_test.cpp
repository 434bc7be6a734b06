#include "app/Startup.h"
#include "common/AnotherAccount.h"
#include "common/ForeignLockHolder.h"
#include "platform/ExecutableNames.h"
#include "platform/native/InstallFiles.h"
#include "updater/InstallTransaction.h"
#include "updater/package/InstallJournal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

namespace {

void writeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// An application folder after an update, a temp folder with bootstrap copies, and a folder
// outside both that a link in the application folder points to.
struct UpdaterLeftovers : ::testing::Test
{
    QTemporaryDir root;
    QString app = root.filePath(QStringLiteral("app"));
    QString temp = root.filePath(QStringLiteral("temp"));
    QString outside = root.filePath(QStringLiteral("outside"));
    const QStringList backups = {QStringLiteral("app/core.dll.quorvanta-bak"),
                                 QStringLiteral("app/models/deep/a.onnx.quorvanta-bak"),
                                 QStringLiteral("app/.hidden.quorvanta-bak")};
    const QString tempCopy =
        QStringLiteral("temp/") + platform::updaterBootstrapTemplate().arg(QStringLiteral("7"));
    const QStringList kept = {
        QStringLiteral("app/core.dll"),
        QStringLiteral("app/models/deep/a.onnx"),
        QStringLiteral("temp/sub/") + platform::updaterBootstrapTemplate().arg(QStringLiteral("8")),
        QStringLiteral("temp/other.txt"),
        QStringLiteral("outside/x.dll.quorvanta-bak"),
        QStringLiteral("app/quorvanta-install.lock"), // the next install takes it again
    };

    void SetUp() override
    {
        for (const QString &path : backups + kept + QStringList{tempCopy})
            writeFile(root.filePath(path));
        writeFile(QDir(app).filePath(platform::legacyBootstrapName()));
        ASSERT_TRUE(QFile::link(outside, root.filePath(QStringLiteral("app/linked"))));
    }

    bool exists(const QString &path) const { return QFile::exists(root.filePath(path)); }
};

} // namespace

TEST_F(UpdaterLeftovers, RemovesBackupsAtEveryDepthAndBootstrapCopies)
{
    removeUpdaterLeftoversIn(app, temp);
    for (const QString &path : backups)
        EXPECT_FALSE(exists(path)) << path.toStdString();
    EXPECT_FALSE(exists(tempCopy));
    EXPECT_FALSE(QFile::exists(QDir(app).filePath(platform::legacyBootstrapName())));
    for (const QString &path : kept) // nothing in a subfolder of temp, nothing behind a link
        EXPECT_TRUE(exists(path)) << path.toStdString();
}

TEST_F(UpdaterLeftovers, KeepsTheBackupsOfAnInterruptedInstall)
{
    const QString journal = QStringLiteral("app/quorvanta-install.journal");
    writeFile(root.filePath(journal));
    removeUpdaterLeftoversIn(app, temp);
    for (const QString &path : backups + kept + QStringList{journal})
        EXPECT_TRUE(exists(path)) << path.toStdString();
    EXPECT_FALSE(exists(tempCopy));
}

// A failed hand-over or install leaves its verified package (and maybe the bootstrap copy) in the
// private folder of that run; the next start removes them, but never a folder of this run, one
// of another kind, or what a link points to.
TEST_F(UpdaterLeftovers, RemovesThePackagesOfEarlierRunsFromTheirPrivateFolders)
{
    const QString stale = QDir(temp).filePath(QStringLiteral("Quorvanta-update-Ab12Cd"));
    const QString linked = QDir(temp).filePath(QStringLiteral("Quorvanta-update-linked"));
    const QString target = QDir(outside).filePath(QStringLiteral("Quorvanta-0.2.56.zip"));
    const struct
    {
        QString path;
        bool removed;
    } cases[] = {
        {QDir(stale).filePath(QStringLiteral("Quorvanta-0.2.56.zip")), true},
        {QDir(stale).filePath(platform::updaterBootstrapTemplate().arg(QStringLiteral("9"))), true},
        {target, false},
    };
    for (const auto &c : cases)
        writeFile(c.path);
    ASSERT_TRUE(
        QFile::setPermissions(stale, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::link(outside, linked));

    removeUpdaterLeftoversIn(app, temp);
    for (const auto &c : cases)
        EXPECT_EQ(QFile::exists(c.path), !c.removed) << c.path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(exists(QStringLiteral("temp/other.txt")));
}

// ---- An update install cut off halfway, found at start

namespace {

void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder whose install was killed after its commit: core.dll's new content waits beside it,
// the old one in its backup.
struct CutOffInstall : ::testing::Test
{
    QTemporaryDir root;
    QString app = root.filePath(QStringLiteral("app"));
    QString program = QDir(app).filePath(platform::applicationExecutableName());

    void SetUp() override
    {
        writeText(QDir(app).filePath("core.dll"), "core v1");
        writeText(QDir(app).filePath("core.dll.quorvanta-bak"), "core v1");
        writeText(QDir(app).filePath("core.dll.quorvanta-new"), "core v2");
        writeText(QDir(app).filePath("quorvanta-install.journal"),
                  "quorvanta install journal 1\nstate committed\nbackup core.dll\nend\n");
        ASSERT_TRUE(
            QFile::setPermissions(app, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // The lock file, which stays once a recovery has made it, is left out.
    QStringList entries() const
    {
        QStringList found = QDir(app).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        found.removeOne(QLatin1StringView(updater::installLockName));
        return found;
    }

    std::filesystem::path lockFile() const
    {
        return updater::installLockPath(QFile::encodeName(app).toStdString());
    }
};

} // namespace

TEST_F(CutOffInstall, IsFinishedBeforeTheProgramUsesItsFolder)
{
    const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
    EXPECT_TRUE(notice.error.message.isEmpty()) << notice.error.message.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("core.dll")});
    EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v2");
    // A folder without a journal: nothing to do, nothing to say.
    EXPECT_TRUE(settleInterruptedUpdate(app, program).error.message.isEmpty());
}

TEST_F(CutOffInstall, InAFolderOthersMayWriteIsLeftAloneAndTheOperatorIsTold)
{
    const QStringList before = entries();
    ASSERT_TRUE(QFile::setPermissions(app, QFileDevice::Permissions(0x7777)));
    const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
    EXPECT_TRUE(notice.warning);
    EXPECT_EQ(notice.error.message.toStdString(),
              "Обновление Quorvanta было прервано, но папку программы могут изменять другие "
              "пользователи, поэтому программа не стала её восстанавливать.");
    EXPECT_EQ(notice.error.hints.size(), 2);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v1");
}

TEST_F(CutOffInstall, AnInstallUnderWayIsLeftToTheUpdaterThatHoldsTheFolder)
{
    const QStringList before = entries();
    {
        const platform::InstallFolderLock updaterAtWork(lockFile());
        ASSERT_TRUE(updaterAtWork.held());
        const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
        EXPECT_TRUE(notice.error.message.isEmpty()) << notice.error.message.toStdString();
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v1");
    }
    // Once the folder is free, what was left is settled.
    settleInterruptedUpdate(app, program);
    EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v2");
}

// Any account that may read the folder may flock it: that lock is not an install under way, and
// the cut install is settled all the same.
TEST_F(CutOffInstall, IsSettledWhileAnotherAccountHoldsTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another account";
    ASSERT_TRUE(QFile::setPermissions(app, QFileDevice::Permissions(0x7755)));
    const qvtest::ForeignLockHolder other(QFile::encodeName(app).toStdString(),
                                          updater::installLockName);
    ASSERT_EQ(other.report().folderError, 0) << "the other account could not lock the folder";

    const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
    EXPECT_TRUE(notice.error.message.isEmpty()) << notice.error.message.toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("core.dll")});
    EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v2");
    EXPECT_EQ(platform::lockFileProblem(lockFile()), "") << "the lock file is its owner's alone";
}

// A lock file that someone besides the owner could open, or that leads elsewhere, would let
// another account hold every install: the folder is left alone, and the operator is told which
// file it is and how to mend it.
TEST_F(CutOffInstall, WithALockFileNotTheOwnersAloneIsLeftAloneAndTheOperatorIsTold)
{
    const QString outside = root.filePath(QStringLiteral("outside"));
    const QString lock = QDir(app).filePath(QLatin1StringView(updater::installLockName));
    const QString lead = QStringLiteral("Обновление Quorvanta было прервано, но программа не стала "
                                        "восстанавливать свою папку.\n\n");
    const QString noRights = QStringLiteral(" Если прав не хватает, обратитесь к администратору.");
    const struct
    {
        const char *name;
        std::function<bool()> plant;
        const char *why;
        QString problem;
        QString repair;
    } cases[] = {
        {"link", [&] { return QFile::link(outside, lock); }, "is a symbolic link",
         QStringLiteral("На месте файла блокировки установки — не личный файл владельца папки "
                        "программы, а ссылка, папка, файл другого пользователя или файл со вторым "
                        "именем:"),
         QStringLiteral("Удалите его — программа создаст файл заново.") + noRights},
        {"readable by all",
         [&] {
             writeText(lock, "");
             return QFile::setPermissions(lock, QFileDevice::Permissions(0x6644));
         },
         "may be opened by other users",
         QStringLiteral("Файл блокировки установки могут открыть другие пользователи:"),
         QStringLiteral("Удалите этот файл — программа создаст его заново.") + noRights +
             QStringLiteral(" Или оставьте доступ к файлу только его владельцу:\nchmod 600 ") +
             lock},
    };
    for (const auto &c : cases) {
        QFile::remove(lock);
        ASSERT_TRUE(c.plant()) << c.name;
        const QStringList before = entries();
        const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
        EXPECT_TRUE(notice.warning) << c.name;
        EXPECT_EQ(notice.error.message, lead + c.problem + u'\n' + lock) << c.name;
        EXPECT_EQ(notice.error.hints,
                  QStringList({c.repair, QStringLiteral("Затем запустите программу снова.")}))
            << c.name;
        EXPECT_EQ(notice.error.details.toStdString(),
                  std::string("install lock file quorvanta-install.lock ") + c.why)
            << c.name;
        EXPECT_EQ(entries(), before) << c.name;
        EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v1") << c.name;
        EXPECT_FALSE(QFileInfo::exists(outside)) << c.name;
    }
}

// The administrator's private lock file is sound, but the operator cannot open it, so no start
// of theirs could ever settle the folder: they are told to remove it, not to start again.
TEST_F(CutOffInstall, WithALockFileTheOperatorCannotOpenIsLeftAloneAndTheOperatorIsTold)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another account";
    const QString lock = QDir(app).filePath(QLatin1StringView(updater::installLockName));
    writeText(lock, "");
    ASSERT_TRUE(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
    // The operator is the other account here: the folder and its files are theirs.
    ASSERT_TRUE(QFile::setPermissions(root.path(), QFileDevice::Permissions(0x7711)));
    QStringList theirs = {app};
    for (const QString &name : entries())
        theirs.append(QDir(app).filePath(name));
    for (const QString &path : theirs)
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), qvtest::anotherAccount,
                          qvtest::anotherAccount),
                  0)
            << path.toStdString();
    const QStringList before = entries();

    const std::string told = qvtest::asAnotherAccount([&] {
        const InterruptedUpdateNotice notice = settleInterruptedUpdate(app, program);
        return QStringList({notice.warning ? QStringLiteral("warning") : QStringLiteral("info"),
                            notice.error.message, notice.error.hints.join(u'|'),
                            notice.error.details})
            .join(u'#')
            .toStdString();
    });
    EXPECT_EQ(
        QString::fromStdString(told),
        QStringList({QStringLiteral("warning"),
                     QStringLiteral("Обновление Quorvanta было прервано, но программа не стала "
                                    "восстанавливать свою папку.\n\nПрограмма не может "
                                    "открыть файл блокировки установки: у пользователя, под "
                                    "которым она запущена, нет к нему доступа:\n") +
                         lock,
                     QStringLiteral("Удалите этот файл — программа создаст его заново. Если "
                                    "прав не хватает, обратитесь к администратору.|Затем "
                                    "запустите программу снова."),
                     QStringLiteral("install lock file quorvanta-install.lock cannot be "
                                    "opened (errno 13: Permission denied)")})
            .join(u'#'));
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readText(QDir(app).filePath("core.dll")), "core v1");
}

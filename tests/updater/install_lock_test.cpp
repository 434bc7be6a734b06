#include "UpdaterTestSupport.h"
#include "common/AnotherAccount.h"
#include "common/ForeignLockHolder.h"
#include "platform/native/InstallFiles.h"
#include "updater/InstallTransaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace test = updater::test;
using platform::InstallFolderLock;

namespace {

// An install folder as an installer leaves it: its owner's, readable by every account.
struct InstallLock : ::testing::Test
{
    test::TempDir dir;
    std::filesystem::path folder = dir / "app";
    std::filesystem::path lockFile = updater::installLockPath(folder);

    void SetUp() override
    {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
};

// A clock that only moves when the wait pauses, as on a machine where every try is instant.
struct HandMovedClock
{
    std::int64_t now = 1000;
    std::vector<std::int64_t> pauses;
    std::function<void()> onPause;

    platform::WaitClock clock()
    {
        return {[this] { return now; },
                [this](std::int64_t ms) {
                    pauses.push_back(ms);
                    now += ms;
                    if (onPause)
                        onPause();
                }};
    }
};

} // namespace

// Any account may read the folder and so flock it, but that is not the install's lock, and the
// lock file itself is closed to it.
TEST_F(InstallLock, AnotherAccountCanNeitherOpenTheLockFileNorHoldTheInstallAgainstIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another account";
    { // An earlier install left the lock file.
        const InstallFolderLock first(lockFile);
        ASSERT_TRUE(first.held());
    }
    struct stat info = {};
    ASSERT_EQ(::lstat(lockFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    const qvtest::ForeignLockHolder other(folder, updater::installLockName);
    ASSERT_EQ(other.report().folderError, 0) << "the other account could not lock the folder";
    EXPECT_EQ(other.report().fileError, EACCES);
    const InstallFolderLock lock(lockFile);
    EXPECT_EQ(lock.status(), InstallFolderLock::Status::Held);
}

// Held by another install of this user: tried at once and then every 100 ms until the patience
// runs out on the given clock, or taken as soon as the other lets go.
TEST_F(InstallLock, WaitForAHeldLockEndsAtItsDeadlineOnTheGivenClock)
{
    const struct
    {
        const char *name;
        std::int64_t patienceMs;
        size_t releasedAtPause; // 0: never
        InstallFolderLock::Status status;
        std::vector<std::int64_t> pauses;
    } cases[] = {
        {"one try", 0, 0, InstallFolderLock::Status::Busy, {}},
        {"negative patience", -5, 0, InstallFolderLock::Status::Busy, {}},
        {"never let go", 250, 0, InstallFolderLock::Status::Busy, {100, 100, 50}},
        {"let go while waiting", 60000, 3, InstallFolderLock::Status::Held, {100, 100, 100}},
        {"let go at the last pause", 200, 2, InstallFolderLock::Status::Held, {100, 100}},
    };
    for (const auto &c : cases) {
        std::optional<InstallFolderLock> otherInstall(std::in_place, lockFile);
        ASSERT_TRUE(otherInstall->held()) << c.name;
        HandMovedClock time;
        time.onPause = [&] {
            if (time.pauses.size() == c.releasedAtPause)
                otherInstall.reset();
        };
        const std::int64_t start = time.now;
        const InstallFolderLock lock(lockFile, c.patienceMs, time.clock());
        EXPECT_EQ(lock.status(), c.status) << c.name;
        EXPECT_EQ(lock.problem(), "") << c.name;
        EXPECT_EQ(time.pauses, c.pauses) << c.name;
        EXPECT_LE(time.now - start, std::max<std::int64_t>(c.patienceMs, 0)) << c.name;
    }
}

// Whatever lies at the lock file's name that its owner alone cannot vouch for is neither opened
// through nor locked, and is told as the folder check tells it. A group, too, may hold members
// besides the owner, any of whom could hold the lock and so turn every install away.
TEST_F(InstallLock, LockFileThatIsNotItsOwnersAloneIsNeverUsed)
{
    const bool root = ::geteuid() == 0;
    const std::filesystem::path outside = dir / "outside";
    const auto fileWithMode = [](mode_t mode) {
        return [mode](const std::filesystem::path &at) {
            test::writeFile(at, "");
            ASSERT_EQ(::chmod(at.c_str(), mode), 0);
        };
    };
    const struct
    {
        const char *name;
        std::function<void(const std::filesystem::path &)> plant;
        const char *problem;
        platform::LockFileUse use;
        bool needsRoot = false;
    } cases[] = {
        {"link to a file of the owner's",
         [&](const std::filesystem::path &at) {
             test::writeFile(outside, "the owner's");
             std::filesystem::create_symlink(outside, at);
         },
         "is a symbolic link", platform::LockFileUse::NotPrivate},
        {"link to nothing yet",
         [&](const std::filesystem::path &at) { std::filesystem::create_symlink(outside, at); },
         "is a symbolic link", platform::LockFileUse::NotPrivate},
        {"FIFO", [](const std::filesystem::path &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "is not a regular file", platform::LockFileUse::NotPrivate},
        {"folder", [](const std::filesystem::path &at) { std::filesystem::create_directory(at); },
         "is not a regular file", platform::LockFileUse::NotPrivate},
        {"readable by all", fileWithMode(0644), "may be opened by other users",
         platform::LockFileUse::OpenToOthers},
        {"readable by the group", fileWithMode(0640), "may be opened by other users",
         platform::LockFileUse::OpenToOthers},
        {"readable and writable by the group", fileWithMode(0660), "may be opened by other users",
         platform::LockFileUse::OpenToOthers},
        {"second name elsewhere",
         [&](const std::filesystem::path &at) {
             test::writeFile(outside, "");
             ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
             std::filesystem::create_hard_link(outside, at);
         },
         "has another name", platform::LockFileUse::NotPrivate},
        {"another account's",
         [](const std::filesystem::path &at) {
             test::writeFile(at, "");
             ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
             ASSERT_EQ(::chown(at.c_str(), qvtest::ForeignLockHolder::account,
                               qvtest::ForeignLockHolder::account),
                       0);
         },
         "belongs to another user", platform::LockFileUse::NotPrivate, true},
    };
    for (const auto &c : cases) {
        if (c.needsRoot && !root) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a file away\n", c.name);
            continue;
        }
        std::filesystem::remove_all(lockFile);
        std::filesystem::remove_all(outside);
        c.plant(lockFile);
        const auto before = std::filesystem::symlink_status(lockFile).type();
        const bool outsideExisted = std::filesystem::exists(outside);
        const std::string outsideBefore = test::readFile(outside);

        const InstallFolderLock lock(lockFile, 500, HandMovedClock().clock());
        EXPECT_EQ(lock.status(), InstallFolderLock::Status::Unsafe) << c.name;
        EXPECT_EQ(lock.problem(), c.problem) << c.name;
        EXPECT_EQ(platform::lockFileProblem(lockFile), c.problem) << c.name;
        std::string problem;
        EXPECT_EQ(platform::lockFileUse(lockFile, &problem), c.use) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
        EXPECT_EQ(updater::folderOpenToOthers(folder),
                  std::string("install lock file quorvanta-install.lock ") + c.problem)
            << c.name;
        EXPECT_EQ(std::filesystem::symlink_status(lockFile).type(), before) << c.name;
        EXPECT_EQ(std::filesystem::exists(outside), outsideExisted) << c.name;
        EXPECT_EQ(test::readFile(outside), outsideBefore) << c.name;
    }
    std::filesystem::remove_all(lockFile);
    EXPECT_EQ(platform::lockFileProblem(lockFile), "") << "a missing lock file is made anew";
    EXPECT_EQ(platform::lockFileUse(lockFile), platform::LockFileUse::Usable);
    EXPECT_EQ(updater::folderOpenToOthers(folder), "");
}

// The administrator's private lock file in the operator's folder: nobody else may open it, so
// the folder is not open to others, but the operator cannot take the lock either.
TEST_F(InstallLock, AdministratorsPrivateLockFileIsClosedToTheOperator)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another account";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.c_str(), qvtest::anotherAccount, qvtest::anotherAccount), 0);
    { // Made by an install run as the administrator.
        const InstallFolderLock administrators(lockFile);
        ASSERT_TRUE(administrators.held());
    }
    EXPECT_EQ(platform::lockFileUse(lockFile), platform::LockFileUse::Usable) << "for its owner";

    const std::string seen = qvtest::asAnotherAccount([&] {
        std::string problem;
        const platform::LockFileUse use = platform::lockFileUse(lockFile, &problem);
        const InstallFolderLock lock(lockFile);
        return std::to_string(int(use)) + "|" + problem + "|" + std::to_string(int(lock.status())) +
               "|" + lock.problem() + "|" + updater::folderOpenToOthers(folder);
    });
    EXPECT_EQ(seen, std::to_string(int(platform::LockFileUse::ClosedToUser)) +
                        "|cannot be opened (errno 13: Permission denied)|" +
                        std::to_string(int(InstallFolderLock::Status::Failed)) +
                        "|cannot be opened (errno 13: Permission denied)|");
}

#include "UpdaterTestSupport.h"
#include "common/Watchdog.h"
#include "platform/native/NativeFiles.h"
#include "platform/native/NativeProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test = updater::test;

TEST(PinnedFile, KeepsTheBytesItWasOpenedOnWhateverHappensToTheName)
{
    test::TempDir dir;
    test::writeFile(dir / "release.zip", "signed bytes");
    test::writeFile(dir / "swap.zip", "other bytes");
    platform::PinnedFile pinned;
    int error = 0;
    ASSERT_EQ(pinned.open(dir / "release.zip", &error), platform::PinnedFile::Status::Ok);
    std::filesystem::rename(dir / "swap.zip", dir / "release.zip");
    EXPECT_EQ(test::readFile(pinned.reopenPath()), "signed bytes");
    EXPECT_EQ(test::readFile(pinned.reopenPath()), "signed bytes"); // readable more than once

    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(pinned.open(dir / "folder", &error), platform::PinnedFile::Status::NotRegular);
    EXPECT_EQ(pinned.open(dir / "missing", &error), platform::PinnedFile::Status::Missing);
    EXPECT_FALSE(pinned.isOpen());

    // Its owner could make a file of another user writable again and change it in place.
    std::filesystem::path foreign = "/etc/passwd";
    if (::geteuid() == 0) {
        foreign = dir / "foreign.zip";
        test::writeFile(foreign, "bytes");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(pinned.open(foreign, &error), platform::PinnedFile::Status::ForeignOwner);
    EXPECT_FALSE(pinned.isOpen());
}

TEST(NativeProcess, WaitSeesTheEndOfAProcessThatIsNotReaped)
{
    test::ChildProcess child("/bin/cat", {});
    platform::OpenProcessError openError{};
    int code = 0;
    const platform::ProcessHandle handle =
        platform::openProcess(static_cast<std::uint32_t>(child.pid()), &openError, &code);
    ASSERT_TRUE(handle.valid()) << code;
    EXPECT_EQ(platform::waitForProcess(handle, 0, &code), platform::WaitResult::TimedOut);
    EXPECT_EQ(
        std::filesystem::path(platform::processImagePath(static_cast<std::uint32_t>(child.pid())))
            .filename(),
        "cat");
    child.closeStdin(); // cat ends; it stays a zombie until reaped below
    EXPECT_EQ(platform::waitForProcess(handle, 10000, &code), platform::WaitResult::Exited);
    child.finish();

    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    EXPECT_FALSE(
        platform::openProcess(static_cast<std::uint32_t>(ended), &openError, &code).valid());
    EXPECT_EQ(openError, platform::OpenProcessError::NoSuchProcess);
}

// What lies at the temp name of a durable write (a FIFO, a link, a hard link to another file)
// is replaced, never waited on or written through; the same for a new private file.
TEST(NativeFiles, WritesNeverGoThroughWhatLiesAtTheName)
{
    namespace fs = std::filesystem;
    enum class Planted
    {
        Fifo,
        SymbolicLink,
        HardLink
    };
    const struct
    {
        const char *name;
        Planted planted;
    } cases[] = {{"FIFO", Planted::Fifo},
                 {"symbolic link", Planted::SymbolicLink},
                 {"hard link", Planted::HardLink}};
    const struct
    {
        const char *name;
        const char *suffix; // of the name that is planted
        bool (*write)(const fs::path &, std::string_view, int *);
    } writers[] = {{"durable write", ".tmp", &platform::writeFileDurably},
                   {"private file", "", &platform::replaceWithPrivateFile}};
    for (const auto &writer : writers) {
        for (const auto &c : cases) {
            const std::string label = std::string(writer.name) + ", " + c.name;
            updater::test::TempDir dir;
            const fs::path victim = dir / "victim.txt";
            const fs::path file = dir / "journal";
            fs::path planted = file;
            planted += writer.suffix;
            updater::test::writeFile(victim, "victim line\n");
            if (c.planted == Planted::Fifo)
                ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            else if (c.planted == Planted::SymbolicLink)
                fs::create_symlink(victim, planted);
            else
                fs::create_hard_link(victim, planted);

            int code = 0;
            bool written = false;
            {
                const qvtest::Watchdog watchdog(std::chrono::seconds(20), label);
                written = writer.write(file, "new content", &code);
            }
            EXPECT_TRUE(written) << label << ": " << platform::systemErrorText(code);
            EXPECT_EQ(updater::test::readFile(file), "new content") << label;
            EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << label;
            EXPECT_EQ(updater::test::readFile(victim), "victim line\n") << label;
        }
    }
}

// A private file is only as private as its folder: whoever may write the folder may swap the
// file. Only a real folder of this user that neither group nor others can write takes one.
TEST(NativeFiles, PrivateFileGoesOnlyIntoAFolderOfThisUserAlone)
{
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    const struct
    {
        const char *name;
        mode_t mode;
        bool anotherUsers;
        bool linked;
        bool accepted;
    } cases[] = {
        {"0700", 0700, false, false, true},
        {"0755", 0755, false, false, true},
        {"group-writable 0770", 0770, false, false, false},
        {"group-writable 0775", 0775, false, false, false},
        {"writable by others 0777", 0777, false, false, false},
        {"writable by others 1777", 01777, false, false, false},
        {"another user's 0700", 0700, true, false, false},
        {"a link to a folder of this user", 0700, false, true, false},
    };
    for (const auto &c : cases) {
        if (c.anotherUsers && !root) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a folder to another user\n",
                         c.name);
            continue;
        }
        updater::test::TempDir dir;
        const fs::path real = dir / "real";
        fs::create_directory(real);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0) << c.name;
        if (c.anotherUsers) {
            ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0) << c.name;
        }
        fs::path folder = real;
        if (c.linked) {
            folder = dir / "link";
            fs::create_directory_symlink(real, folder);
        }
        int code = 0;
        const bool written = platform::replaceWithPrivateFile(folder / "marker", "content", &code);
        EXPECT_EQ(written, c.accepted) << c.name << ": " << platform::systemErrorText(code);
        if (c.accepted) {
            EXPECT_EQ(updater::test::readFile(folder / "marker"), "content") << c.name;
        } else {
            EXPECT_EQ(code, EPERM) << c.name;
            EXPECT_FALSE(fs::exists(real / "marker")) << c.name;
        }
    }
}

namespace {

// Sets the group lookup that trustOf asks for the length of a scope.
class GroupLookupScope
{
public:
    explicit GroupLookupScope(platform::GroupSharedLookup lookup)
    {
        platform::setGroupSharedLookup(lookup);
    }
    ~GroupLookupScope() { platform::setGroupSharedLookup(nullptr); }
    GroupLookupScope(const GroupLookupScope &) = delete;
    GroupLookupScope &operator=(const GroupLookupScope &) = delete;
};

gid_t askedGroup = 0;
uid_t askedUser = 0;

bool sharedGroup(gid_t group, uid_t user)
{
    askedGroup = group;
    askedUser = user;
    return true;
}

bool privateGroup(gid_t group, uid_t user)
{
    askedGroup = group;
    askedUser = user;
    return false;
}

} // namespace

// Whoever is in a group that may write a folder or program can replace what lies there; only a
// group of this user alone (its private group) keeps it theirs. A link is judged by nobody's
// bits: its own are always open and mean nothing.
TEST(NativeFiles, GroupWriteCountsAsOpenToOthersUnlessTheGroupIsPrivate)
{
    namespace fs = std::filesystem;
    using platform::EntryTrust;
    const struct
    {
        const char *name;
        bool folder;
        mode_t mode;
        bool linked; // examined through a link to the entry
        bool groupShared;
        EntryTrust expected;
    } cases[] = {
        {"folder 0775, shared group", true, 0775, false, true, EntryTrust::WritableByOthers},
        {"folder 2775, shared group", true, 02775, false, true, EntryTrust::WritableByOthers},
        {"folder 0770, shared group", true, 0770, false, true, EntryTrust::WritableByOthers},
        {"folder 0775, private group", true, 0775, false, false, EntryTrust::Trusted},
        {"folder 0755, shared group", true, 0755, false, true, EntryTrust::Trusted},
        {"program 0775, shared group", false, 0775, false, true, EntryTrust::WritableByOthers},
        {"program 0775, private group", false, 0775, false, false, EntryTrust::Trusted},
        {"program 0755, shared group", false, 0755, false, true, EntryTrust::Trusted},
        {"link to a sound folder", true, 0755, true, true, EntryTrust::Trusted},
        {"link to a sound program", false, 0755, true, true, EntryTrust::Trusted},
        // The link is examined itself, never followed; its target is judged where it is named.
        {"link to a folder anyone may write", true, 0777, true, true, EntryTrust::Trusted},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        const fs::path entry = dir / "entry";
        if (c.folder)
            fs::create_directory(entry);
        else
            test::writeFile(entry, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0) << c.name;
        fs::path examined = entry;
        if (c.linked) {
            examined = dir / "link";
            fs::create_symlink(entry, examined);
        }
        askedGroup = 0;
        askedUser = 4242;
        const GroupLookupScope lookup(c.groupShared ? &sharedGroup : &privateGroup);
        int code = 0;
        EXPECT_EQ(platform::trustOf(examined, &code), c.expected) << c.name;
        if ((c.mode & S_IWGRP) && !c.linked) {
            struct stat info = {};
            ASSERT_EQ(::stat(entry.c_str(), &info), 0);
            EXPECT_EQ(askedGroup, info.st_gid) << c.name;
            EXPECT_EQ(askedUser, ::geteuid()) << c.name;
        }
    }
}

// The real look-up: a group in which another account has its primary group is shared, and so is
// a group the system does not know.
TEST(NativeFiles, GroupOfAnotherAccountIsShared)
{
    gid_t unknown = 3999999;
    while (::getgrgid(unknown))
        ++unknown;
    EXPECT_TRUE(platform::groupSharedWithOthers(unknown, ::geteuid()));

    const struct passwd *nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == ::geteuid())
        GTEST_SKIP() << "no account \"nobody\" besides this user";
    EXPECT_TRUE(platform::groupSharedWithOthers(nobody->pw_gid, ::geteuid()));
}

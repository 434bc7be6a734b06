#include "UpdaterTestSupport.h"
#include "common/Watchdog.h"
#include "platform/native/NativeFiles.h"
#include "platform/native/NativeProcess.h"

#include <gtest/gtest.h>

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

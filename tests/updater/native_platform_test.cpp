#include "UpdaterTestSupport.h"
#include "platform/native/NativeFiles.h"
#include "platform/native/NativeProcess.h"

#include <gtest/gtest.h>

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

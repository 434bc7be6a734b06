#include "UpdaterTestSupport.h"
#include "common/ForeignLockHolder.h"
#include "common/Watchdog.h"
#include "platform/native/InstallFiles.h"
#include "platform/native/NativeFiles.h"
#include "updater/InstallTransaction.h"
#include "updater/UpdaterProgram.h"
#include "updater/package/InstallJournal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace test = updater::test;
using test::PackageFile;

namespace {

const std::string usage =
    "Usage: updater --zip <path> --target <dir> --pid <PID> --sha256 <hex64> --sig <hex128> "
    "[--restart <exe>]\n\nQuorvanta silent updater: extracts a verified release zip over the "
    "install directory and restarts.\n";

const std::string shipped = QV_UPDATER_BINARY;
const std::string seamedBuild = QV_UPDATER_SEAMED_BINARY;

bool builtWithDevelopmentKey()
{
#ifdef QUORVANTA_RELEASE_PUBKEY_HEX
    return std::string(QUORVANTA_RELEASE_PUBKEY_HEX) == test::developmentKeyPair().publicHex();
#else
    return false;
#endif
}

// The pid of a process that has ended and been reaped.
std::string pidOfEndedProcess()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return std::to_string(child);
}

// An installed application (v1), a signed package (v2) and the updater to run on them.
struct UpdaterRun : ::testing::Test
{
    test::TempDir dir;
    std::filesystem::path target = dir / "app";
    std::filesystem::path zip = dir / "Quorvanta-2.0.zip";
    std::filesystem::path appLog = dir / "launches.log";
    test::KeyPair vendor = test::generateKeyPair();
    std::string appBinary = test::readFile(QV_FAKE_APP_BINARY);

    std::vector<PackageFile> v1 = {
        {"Quorvanta", appBinary, 0100755},
        {"core.dll", "core v1"},
        {"plugins/old.dll", "dropped in v2"},
        {"models/a.onnx", "model v1"},
    };
    std::vector<PackageFile> v2 = {
        {"Quorvanta", appBinary + "v2", 0100755},
        {"core.dll", "core v2"},
        {"models/a.onnx", "model v2"},
        {"models/b.onnx", "new"},
        {"updater", "updater v2", 0100755},
    };

    // Like the application, run a bootstrap copy: after an install it deletes itself.
    std::string seamed = (dir / "Quorvanta-updater-bootstrap-1").string();

    void SetUp() override
    {
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        std::filesystem::copy_file(seamedBuild, seamed);
    }

    void package(const std::vector<PackageFile> &files, const std::string &manifest)
    {
        test::writePackage(zip, files, manifest);
    }

    std::vector<std::string> args(const std::string &pid, const test::KeyPair &key)
    {
        return {"--zip",    zip.string(),
                "--target", target.string(),
                "--pid",    pid,
                "--sha256", test::sha256HexOfFile(zip),
                "--sig",    test::signFileDigest(zip, key)};
    }

    std::map<std::string, std::string> env(int waitMs = 60000) const
    {
        return {{"QUORVANTA_TEST_RELEASE_PUBKEY_HEX", vendor.publicHex()},
                {"QUORVANTA_TEST_WAIT_MS", std::to_string(waitMs)},
                {"QV_FAKE_APP_LOG", appLog.string()}};
    }

    // Version one installed afresh, with no launch log and none of `leftovers` from an earlier
    // case, and a bootstrap copy again: one that installed removed itself.
    void startCaseOver(const std::vector<std::filesystem::path> &leftovers)
    {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        for (const std::filesystem::path &path : leftovers)
            std::filesystem::remove(path);
        std::filesystem::remove(appLog);
        std::filesystem::copy_file(seamedBuild, seamed,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::map<std::string, std::string> expectedAfter(const std::vector<PackageFile> &files,
                                                     const std::string &manifest) const
    {
        std::map<std::string, std::string> tree{{"manifest.json", manifest}};
        for (const PackageFile &file : files)
            tree[file.path] = file.data;
        return tree;
    }
};

} // namespace

TEST(UpdaterWait, ImagesThatMayBeTheApplication)
{
    // Only test builds let a test runner stand in for the application.
    const struct
    {
        const char *image;
        bool shipped, testBuild;
    } cases[] = {
        {"/opt/quorvanta/Quorvanta", true, true},
        {"/elsewhere/QUORVANTA", true, true},
        {"", true, true},
        {"/build/tests_updater", false, true},
        {"/usr/bin/ctest", false, true},
        {"/usr/bin/sleep", false, false},
        {"/opt/quorvanta/Quorvanta-old", false, false},
        {"/opt/quorvanta/updater", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(updater::isExpectedAppImage(c.image), c.shipped) << c.image;
        EXPECT_EQ(updater::isExpectedAppImage(c.image, true), c.testBuild) << c.image;
    }
}

TEST(UpdaterCommandLine, UsageAndArgumentErrors)
{
    const std::string sha(64, 'a'), sig(128, 'b');
    test::TempDir dir;
    test::writeFile(dir / "r.zip", "zip");
    const std::string zip = (dir / "r.zip").string(), target = dir.path().string();
    auto full = [&](const std::string &pid, const std::string &s, const std::string &g,
                    const std::string &z, const std::string &t) {
        return std::vector<std::string>{"--zip", z,          "--target", t,       "--pid",
                                        pid,     "--sha256", s,          "--sig", g};
    };
    const struct
    {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {{},
         2,
         usage,
         "[updater] missing required options: --zip, --target, --pid, --sha256, --sig\n"},
        {{"--zip", "a.zip", "--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"/?"}, 0, usage, ""},
        {{"--version"}, 0, "QuorvantaUpdater 0.2.55\n", ""},
        {{"-v"}, 0, "QuorvantaUpdater 0.2.55\n", ""},
        {{"--zip", "--help"},
         2,
         usage,
         "[updater] missing required options: --zip, --target, --pid, --sha256, --sig\n"},
        {{"--Zip", "a"}, 2, usage, "[updater] unknown option: --Zip\n"},
        {{"--zip", "a", "--bogus"}, 2, usage, "[updater] unknown option: --bogus\n"},
        {{"--zip"}, 2, "", "[updater] option --zip requires a value\n"},
        {full("0", sha, sig, zip, target), 2, "", "[updater] invalid --pid: 0\n"},
        {full("-5", sha, sig, zip, target), 2, "", "[updater] invalid --pid: -5\n"},
        {full("12a", sha, sig, zip, target), 2, "", "[updater] invalid --pid: 12a\n"},
        {full("", sha, sig, zip, target), 2, "", "[updater] invalid --pid: \n"},
        {full("4294967296", sha, sig, zip, target), 2, "", "[updater] invalid --pid: 4294967296\n"},
        {full("1", sha.substr(1), sig, zip, target), 2, "",
         "[updater] --sha256 must be 64 hex chars\n"},
        {full("1", sha + "a", sig, zip, target), 2, "",
         "[updater] --sha256 must be 64 hex chars\n"},
        {full("1", "g" + sha.substr(1), sig, zip, target), 2, "",
         "[updater] --sha256 must be 64 hex chars\n"},
        {full("1", sha, sig.substr(1), zip, target), 2, "",
         "[updater] --sig must be 128 hex chars\n"},
        // Upper-case digits and the largest pid pass; the next check speaks.
        {full("4294967295", "ABCDEF" + sha.substr(6), sig, target, target), 2, "",
         "[updater] zip not found\n"},
        {full("1", sha, sig, zip, zip), 2, "", "[updater] target is not a directory\n"},
        // Repeated options take their last value.
        {[&] {
             auto a = full("1", sha, sig, zip, target);
             a.insert(a.end(), {"--zip", "/nonexistent"});
             return a;
         }(),
         2, "", "[updater] zip not found\n"},
    };
    // The seamed build with a usable key, so the argument checks speak whatever key the build has.
    const std::map<std::string, std::string> withKey{
        {"QUORVANTA_TEST_RELEASE_PUBKEY_HEX", test::generateKeyPair().publicHex()}};
    for (const auto &c : cases) {
        const test::RunResult run = test::runProgram(seamedBuild, c.args, withKey);
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << label << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << label;
        EXPECT_EQ(run.err, c.err) << label;
    }
    EXPECT_EQ(test::readFile(dir / "r.zip"), "zip"); // argument errors never touch the zip
}

TEST_F(UpdaterRun, UntrustworthyInputsAreRefusedBeforeWaiting)
{
    package(v2, test::manifestFor(v2));
    // Refused before the wait; the application, once ended, is started again to tell why.
    auto refusal = [](const std::string &pid, const std::string &line) {
        return line + "[updater] PID " + pid +
               ": OpenProcess failed (already exited), continuing.\n"
               "[updater] restarting Quorvanta; nothing was installed\n";
    };
    std::filesystem::create_symlink(zip, dir / "link.zip");
    std::string pid = pidOfEndedProcess();
    auto linkArgs = args(pid, vendor);
    linkArgs[1] = (dir / "link.zip").string();
    test::RunResult run = test::runProgram(seamed, linkArgs, env());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, refusal(pid, "[updater] zip is a symbolic link; refusing to install\n"));

    std::filesystem::permissions(zip, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    pid = pidOfEndedProcess();
    run = test::runProgram(seamed, args(pid, vendor), env());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              refusal(pid, "[updater] zip is writable by other users; refusing to install\n"));
    EXPECT_TRUE(std::filesystem::exists(zip));

    auto badKey = env();
    badKey["QUORVANTA_TEST_RELEASE_PUBKEY_HEX"] = std::string(63, 'a') + "x";
    pid = pidOfEndedProcess();
    run = test::runProgram(seamed, args(pid, vendor), badKey);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              refusal(pid, "[UpdaterCrypto] QUORVANTA_RELEASE_PUBKEY_HEX must decode to 32 bytes\n"
                           "[updater] release pubkey is not usable; refusing to install\n"));
    EXPECT_TRUE(std::filesystem::exists(zip));
}

TEST_F(UpdaterRun, WaitsForTheApplicationThenInstallsAndRestartsIt)
{
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    test::writeFile(target / "x.dll.quorvanta-bak", "leftover");
    test::writeFile(target / "models/y.dll.quorvanta-bak", "in a subfolder");
    test::writeFile(target / "z.dll.QUORVANTA-BAK", "other case");
    const auto v1Tree = test::snapshot(target);

    // The running v1 application, started from the target like the real one.
    test::ChildProcess app((target / "Quorvanta").string(), {},
                           {{"QV_FAKE_APP_LOG", (dir / "v1.log").string()}}, dir.path());
    ASSERT_NE(test::waitForFileContent(dir / "v1.log").find("started"), std::string::npos);
    test::ChildProcess updater(seamed, args(std::to_string(app.pid()), vendor), env());
    ASSERT_TRUE(updater.waitForStderr("to exit (timeout 60000 ms)...\n"));
    EXPECT_EQ(test::snapshot(target), v1Tree); // nothing happens while the application runs
    app.closeStdin(); // the application quits (and lingers unreaped, as a zombie)

    const test::RunResult run = updater.finish();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("[updater] PID " + std::to_string(app.pid()) + " exited.\n"),
              std::string::npos);
    auto expected = expectedAfter(v2, manifest); // leftover backups go at every depth
    expected["z.dll.QUORVANTA-BAK"] = "other case";
    EXPECT_EQ(test::snapshot(target), expected);
    EXPECT_FALSE(std::filesystem::exists(target / "plugins"));
    EXPECT_FALSE(std::filesystem::exists(zip));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(seamed)); // the bootstrap copy removed itself
}

TEST_F(UpdaterRun, ShippedUpdaterInstallsADevelopmentSignedPackage)
{
    if (!builtWithDevelopmentKey())
        GTEST_SKIP() << "built with a release key whose secret the tests do not have";
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    // Copy the shipped program like the application does, so it removes itself afterwards.
    const std::filesystem::path bootstrap = dir / "Quorvanta-updater-bootstrap-42";
    std::filesystem::copy_file(shipped, bootstrap);
    // A pid now used by an unrelated program counts as ended.
    test::ChildProcess other("/bin/sleep", {"30"});
    const test::RunResult run = test::runProgram(
        bootstrap.string(), args(std::to_string(other.pid()), test::developmentKeyPair()),
        {{"QV_FAKE_APP_LOG", appLog.string()}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("belongs to unrelated recycled process"), std::string::npos);
    EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest));
    EXPECT_FALSE(std::filesystem::exists(bootstrap));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

TEST_F(UpdaterRun, ShippedUpdaterWithoutAReleaseKeyRefusesEveryPackage)
{
#ifdef QUORVANTA_RELEASE_PUBKEY_HEX
    GTEST_SKIP() << "built with a release key";
#else
    package(v2, test::manifestFor(v2));
    const auto v1Tree = test::snapshot(target);
    const test::RunResult run =
        test::runProgram(shipped, args(pidOfEndedProcess(), test::developmentKeyPair()), {});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("release pubkey is not usable; refusing to install"), std::string::npos)
        << run.err;
    EXPECT_EQ(test::snapshot(target), v1Tree);
    EXPECT_TRUE(std::filesystem::exists(zip));
#endif
}

TEST_F(UpdaterRun, TamperedOrForeignPackagesAreNotInstalled)
{
    const auto v1Tree = test::snapshot(target);
    package(v2, test::manifestFor(v2));
    const test::KeyPair stranger = test::generateKeyPair();
    struct
    {
        std::string label;
        bool flipByte;
        const test::KeyPair *signer;
        std::string error;
    } const cases[] = {
        {"flipped byte", true, &vendor, "SHA-256 mismatch"},
        {"foreign key", false, &stranger, "Ed25519 signature check failed"},
    };
    for (const auto &c : cases) {
        package(v2, test::manifestFor(v2));
        const auto arguments = args(pidOfEndedProcess(), *c.signer);
        if (c.flipByte) {
            std::string bytes = test::readFile(zip);
            bytes[bytes.size() / 2] ^= 0x01;
            test::writeFile(zip, bytes);
        }
        std::filesystem::remove(appLog);
        const test::RunResult run = test::runProgram(seamed, arguments, env());
        EXPECT_EQ(run.exitCode, 4) << c.label << run.err;
        EXPECT_NE(run.err.find("[updater] signature/sha256 check FAILED (" + c.error +
                               ") — not installing\n"),
                  std::string::npos)
            << c.label << run.err;
        EXPECT_FALSE(std::filesystem::exists(zip)) << c.label;
        EXPECT_EQ(test::snapshot(target), v1Tree) << c.label;
        EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n") << c.label;
    }
}

TEST_F(UpdaterRun, FailureInTheMiddleOfExtractionRestoresVersionOne)
{
    const auto v1Tree = test::snapshot(target);
    std::vector<PackageFile> listed = v2;
    listed[2].data = "promised but not shipped"; // models/a.onnx, third of five entries
    package(v2, test::manifestFor(listed));
    auto arguments = args(pidOfEndedProcess(), vendor);
    arguments.insert(arguments.end(), {"--restart", ""}); // empty: the application in the target
    const test::RunResult run = test::runProgram(seamed, arguments, env());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("[updater] extraction sha256 failed — rolling back"), std::string::npos);
    EXPECT_NE(run.err.find("[updater] FAILED: sha256 mismatch for models/a.onnx\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::snapshot(target), v1Tree);
    EXPECT_TRUE(std::filesystem::exists(zip));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

TEST_F(UpdaterRun, ApplicationThatNeverQuitsTimesOut)
{
    const auto v1Tree = test::snapshot(target);
    package(v2, test::manifestFor(v2));
    test::ChildProcess app((target / "Quorvanta").string(), {}, {}, dir.path());
    const test::RunResult run =
        test::runProgram(seamed, args(std::to_string(app.pid()), vendor), env(150));
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(
        run.err.find("[updater] timed out waiting for PID " + std::to_string(app.pid()) + "\n"),
        std::string::npos);
    EXPECT_EQ(test::snapshot(target), v1Tree);
    EXPECT_TRUE(std::filesystem::exists(zip));
    EXPECT_FALSE(std::filesystem::exists(appLog)); // nothing started
    app.kill();
}

TEST_F(UpdaterRun, InstalledUpdaterLeavesItselfInPlace)
{
    std::filesystem::copy_file(seamed, target / "updater");
    const std::string installed = test::readFile(target / "updater");
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    const test::RunResult run =
        test::runProgram((target / "updater").string(), args(pidOfEndedProcess(), vendor), env());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("[updater] running as the installed updater"), std::string::npos);
    auto expected = expectedAfter(v2, manifest);
    expected["updater"] = installed;
    EXPECT_EQ(test::snapshot(target), expected);
}

TEST_F(UpdaterRun, ManifestThatCannotBeWrittenLeavesNoneBehind)
{
    // An installation that has no manifest.json yet.
    std::filesystem::remove(target / "manifest.json");
    const auto before = test::snapshot(target);
    const std::vector<PackageFile> small = {{"core.dll", "core v2"}, {"models/b.onnx", "new"}};
    // Small files and a large manifest: a file-size limit lets the files through, not it.
    package(small, std::string(20000, ' ') + test::manifestFor(small));
    std::vector<std::string> shellArgs = {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                                          seamed};
    for (std::string &arg : args(pidOfEndedProcess(), vendor))
        shellArgs.push_back(std::move(arg));
    const test::RunResult run = test::runProgram("/bin/sh", shellArgs, env());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("[updater] FAILED: failed writing manifest.json\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(test::snapshot(target), before);
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

TEST_F(UpdaterRun, ConsoleThatWentAwayDoesNotStopTheInstall)
{
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    // The progress lines go into a pipe nobody reads any more.
    int stream[2];
    ASSERT_EQ(pipe(stream), 0);
    close(stream[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stream[1], 2);
    posix_spawn_file_actions_addclose(&actions, stream[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argStore{seamed};
    for (std::string &arg : args(pidOfEndedProcess(), vendor))
        argStore.push_back(std::move(arg));
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const auto &[key, value] : env())
        envStore.push_back(key + "=" + value);
    auto pointers = [](std::vector<std::string> &store) {
        std::vector<char *> list;
        for (std::string &text : store)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char *> argv = pointers(argStore), envp = pointers(envStore);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, seamed.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(stream[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

TEST_F(UpdaterRun, RelativePathsAreTakenFromTheWorkingFolder)
{
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    auto arguments = args(pidOfEndedProcess(), vendor);
    arguments[1] = zip.filename().string();
    arguments[3] = target.filename().string();
    test::ChildProcess updater(seamed, arguments, env(), dir.path());
    const test::RunResult run = updater.finish();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

namespace {

// Every folder below `root`, by relative path.
std::set<std::string> foldersBelow(const std::filesystem::path &root)
{
    std::set<std::string> folders;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_directory())
            folders.insert(std::filesystem::relative(entry.path(), root).generic_string());
    }
    return folders;
}

bool holdsBackupOrJournal(const std::filesystem::path &root)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".quorvanta-bak") || name.ends_with(".quorvanta-new") ||
            name.starts_with("quorvanta-install.journal"))
            return true;
    }
    return false;
}

// An updater stopped at each step of the install in turn, then run again over what it left.
struct InterruptedInstall : UpdaterRun
{
    std::string manifest;
    std::map<std::string, std::string> oldTree, newTree;
    std::set<std::string> oldFolders, newFolders;

    void SetUp() override
    {
        UpdaterRun::SetUp();
        v2.push_back({"lang/ru/strings.qm", "a folder new in v2"});
        manifest = test::manifestFor(v2);
        package(v2, manifest);
        oldTree = test::snapshot(target);
        oldFolders = foldersBelow(target);
        newTree = expectedAfter(v2, manifest);
        newFolders = {"models", "lang", "lang/ru"}; // plugins/ emptied, lang/ru/ new
    }

    void resetToVersionOne()
    {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        package(v2, manifest); // a successful install deletes it
    }

    // Like the application, run a fresh bootstrap copy: after an install it deletes itself.
    test::RunResult runUpdater(const std::vector<std::string> &arguments,
                               std::map<std::string, std::string> environment)
    {
        std::filesystem::copy_file(seamedBuild, seamed,
                                   std::filesystem::copy_options::overwrite_existing);
        return test::runProgram(seamed, arguments, environment);
    }

    // A package the updater refuses: it only recovers the folder and restarts the application.
    test::RunResult runWithRefusedPackage()
    {
        const std::filesystem::path refused = dir / "refused.zip";
        std::filesystem::copy_file(zip, refused, std::filesystem::copy_options::overwrite_existing);
        auto arguments = args(pidOfEndedProcess(), vendor);
        arguments[1] = refused.string();
        arguments[9] = test::signFileDigest(refused, test::generateKeyPair());
        return runUpdater(arguments, env());
    }
};

} // namespace

TEST_F(InterruptedInstall, TerminationRequestWaitsUntilTheInstallIsComplete)
{
    // A request at every step; the other kinds of request once, in the middle of the files.
    std::vector<std::pair<int, int>> faults = {{SIGINT, 10}, {SIGQUIT, 10}};
    for (int step = 1; step <= 40; ++step)
        faults.emplace_back(SIGTERM, step);
    int lastStep = 0;
    for (const auto &[signal, step] : faults) {
        resetToVersionOne();
        auto fault = env();
        fault["QUORVANTA_TEST_FAULT_STEP"] = std::to_string(step);
        fault["QUORVANTA_TEST_FAULT_SIGNAL"] = std::to_string(signal);
        const test::RunResult run = runUpdater(args(pidOfEndedProcess(), vendor), fault);
        if (run.exitCode == 0 && signal == SIGTERM && step > 1) {
            lastStep = step - 1;
            break;
        }
        const std::string label = "signal " + std::to_string(signal) + " at step " +
                                  std::to_string(step) + "\n" + run.err;
        ASSERT_EQ(run.exitCode, 128 + signal) << label;
        EXPECT_NE(run.err.find("[updater] extraction + verify OK"), std::string::npos) << label;
        EXPECT_TRUE(
            run.err.ends_with("[updater] termination requested during the install; stopping now\n"))
            << label;
        EXPECT_EQ(test::snapshot(target), newTree) << label;
        EXPECT_FALSE(holdsBackupOrJournal(target)) << label;
    }
    EXPECT_GT(lastStep, 15) << "every backup, file and clean-up is a step";
}

TEST_F(InterruptedInstall, HardKillAtAnyStepIsUndoneOrFinishedByTheNextRun)
{
    bool sawOld = false, sawNew = false;
    int step = 1;
    for (;; ++step) {
        resetToVersionOne();
        auto fault = env();
        fault["QUORVANTA_TEST_FAULT_STEP"] = std::to_string(step);
        test::RunResult run = runUpdater(args(pidOfEndedProcess(), vendor), fault);
        if (run.exitCode == 0)
            break;
        const std::string label = "kill at step " + std::to_string(step);
        ASSERT_EQ(run.exitCode, 128 + SIGKILL) << label << "\n" << run.err;

        // A run that installs nothing still leaves one whole release.
        run = runWithRefusedPackage();
        EXPECT_EQ(run.exitCode, 4) << label << "\n" << run.err;
        const auto tree = test::snapshot(target);
        EXPECT_TRUE(tree == oldTree || tree == newTree) << label << "\n" << run.err;
        EXPECT_EQ(foldersBelow(target), tree == oldTree ? oldFolders : newFolders) << label;
        EXPECT_FALSE(holdsBackupOrJournal(target)) << label;
        sawOld |= tree == oldTree;
        sawNew |= tree == newTree;

        // The same package again installs it whole.
        if (!std::filesystem::exists(zip))
            package(v2, manifest);
        run = runUpdater(args(pidOfEndedProcess(), vendor), env());
        EXPECT_EQ(run.exitCode, 0) << label << "\n" << run.err;
        EXPECT_EQ(test::snapshot(target), newTree) << label;
        EXPECT_EQ(foldersBelow(target), newFolders) << label;
        EXPECT_FALSE(holdsBackupOrJournal(target)) << label;
    }
    EXPECT_GT(step, 15);
    EXPECT_TRUE(sawOld && sawNew);
}

TEST_F(InterruptedInstall, KilledInstallIsRolledBackBeforeTheNextOneStarts)
{
    auto fault = env();
    fault["QUORVANTA_TEST_FAULT_STEP"] = "9"; // among the extracted files
    ASSERT_EQ(runUpdater(args(pidOfEndedProcess(), vendor), fault).exitCode, 128 + SIGKILL);
    const test::RunResult run = runUpdater(args(pidOfEndedProcess(), vendor), env());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const size_t rolledBack = run.err.find("[updater] interrupted install rolled back\n");
    ASSERT_NE(rolledBack, std::string::npos) << run.err;
    EXPECT_LT(run.err.find("[updater] rolling back an interrupted install\n"), rolledBack);
    EXPECT_LT(rolledBack, run.err.find("[updater] signature verified\n")) << run.err;
    EXPECT_EQ(test::snapshot(target), newTree);
}

// ---- Killed at a file-system call, and the next start of the program

namespace {

bool isInstallersOwnName(const std::string &path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return name.ends_with(updater::backupSuffix) || name.ends_with(updater::stagedSuffix) ||
           name.ends_with(".partial") || name.starts_with(updater::installJournalName);
}

// Every file of either release holds the whole content of one of them (or is absent where one
// of them has no such file); anything else in the folder is one of the installer's own names.
// The faults found, one per line; empty when there is none.
std::string filesNotWhole(const std::filesystem::path &target,
                          const std::map<std::string, std::string> &oldTree,
                          const std::map<std::string, std::string> &newTree)
{
    const auto tree = test::snapshot(target);
    std::set<std::string> paths;
    for (const auto &[path, data] : oldTree)
        paths.insert(path);
    for (const auto &[path, data] : newTree)
        paths.insert(path);
    std::string faults;
    for (const std::string &path : paths) {
        const auto found = tree.find(path);
        const auto before = oldTree.find(path), after = newTree.find(path);
        const bool whole = found == tree.end()
                               ? before == oldTree.end() || after == newTree.end()
                               : (before != oldTree.end() && found->second == before->second) ||
                                     (after != newTree.end() && found->second == after->second);
        if (!whole)
            faults += path + (found == tree.end()
                                  ? " missing\n"
                                  : " torn (" + std::to_string(found->second.size()) + " bytes)\n");
    }
    for (const auto &[path, data] : tree) {
        if (!paths.count(path) && !isInstallersOwnName(path))
            faults += path + " unexpected\n";
    }
    std::error_code ec;
    const auto program = std::filesystem::symlink_status(target / "Quorvanta", ec);
    if (program.type() != std::filesystem::file_type::regular ||
        (program.permissions() & std::filesystem::perms::owner_exec) ==
            std::filesystem::perms::none)
        faults += "Quorvanta is no executable file\n";
    return faults;
}

// Which release the program file and the other files are of, and the installer's own names
// that lie in the folder: "Quorvanta old, 3 old + 1 dropped, 5 backups, journal".
std::string describe(const std::filesystem::path &target,
                     const std::map<std::string, std::string> &oldTree,
                     const std::map<std::string, std::string> &newTree)
{
    std::map<std::string, std::string> release;
    int backups = 0, staged = 0, journals = 0;
    for (const auto &[path, data] : test::snapshot(target)) {
        if (!isInstallersOwnName(path))
            release[path] = data;
        else if (path.ends_with(updater::backupSuffix))
            ++backups;
        else if (path.ends_with(updater::stagedSuffix))
            ++staged;
        else
            ++journals;
    }
    const auto withLeftovers = [&](std::string text) {
        if (backups)
            text += ", " + std::to_string(backups) + " backups";
        if (staged)
            text += ", " + std::to_string(staged) + " staged";
        if (journals)
            text += ", journal";
        return text;
    };
    if (release == oldTree || release == newTree) {
        std::string text = release == oldTree ? "old" : "new";
        if (backups || staged || journals)
            text += " release";
        return withLeftovers(text);
    }
    int oldFiles = 0, newFiles = 0, dropped = 0, added = 0;
    for (const auto &[path, data] : oldTree) {
        if (!release.count(path))
            ++dropped;
    }
    for (const auto &[path, data] : release) {
        const auto before = oldTree.find(path);
        if (path == "Quorvanta")
            continue;
        if (before != oldTree.end() && before->second == data)
            ++oldFiles;
        else if (before == oldTree.end())
            ++added;
        else
            ++newFiles;
    }
    const auto program = release.find("Quorvanta");
    std::string text = "Quorvanta ";
    text += program == release.end()                     ? "missing"
            : program->second == oldTree.at("Quorvanta") ? "old"
            : program->second == newTree.at("Quorvanta") ? "new"
                                                         : "torn";
    text += ", other files " + std::to_string(oldFiles) + " old + " + std::to_string(newFiles) +
            " new + " + std::to_string(added) + " added + " + std::to_string(dropped) + " dropped";
    return withLeftovers(text);
}

// The fault library is preloaded ahead of everything; a sanitizer build of the updater would
// refuse to start with its runtime not first, so it is told to allow that.
void preloadSyscallFaults(std::map<std::string, std::string> &environment)
{
    environment["LD_PRELOAD"] = QV_SYSCALL_FAULT_LIBRARY;
    const char *sanitizer = std::getenv("ASAN_OPTIONS");
    std::string options = sanitizer ? sanitizer : "";
    environment["ASAN_OPTIONS"] =
        options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
}

} // namespace

// SIGKILL at every rename, link, write, flush and deletion of one install, in turn. Right after
// the kill every file is whole, old or new; the next start of the program settles the folder to
// one whole release with no backups, journal or staged files (the new one once the install had
// committed), and the next update installs the new release whole.
TEST_F(InterruptedInstall, KilledAtAnyFileSystemCallEveryFileStaysWholeAndTheNextStartSettlesIt)
{
    std::string table;
    int settledOld = 0, settledNew = 0;
    for (const char *kind : {"rename", "link", "write", "fsync", "unlink"}) {
        for (int call = 1;; ++call) {
            resetToVersionOne();
            auto fault = env();
            preloadSyscallFaults(fault);
            fault["QUORVANTA_TEST_SYSCALL_FAULT"] = kind + std::string(":") + std::to_string(call);
            test::RunResult run = runUpdater(args(pidOfEndedProcess(), vendor), fault);
            if (run.exitCode == 0)
                break;
            const std::string label = std::string(kind) + " #" + std::to_string(call);
            ASSERT_EQ(run.exitCode, 128 + SIGKILL) << label << "\n" << run.err;
            EXPECT_EQ(filesNotWhole(target, oldTree, newTree), "") << label << "\n" << run.err;
            const std::string afterKill = describe(target, oldTree, newTree);

            // The next start of the program.
            std::string error;
            const auto outcome = updater::settleInterruptedInstall(target, &error);
            EXPECT_TRUE(outcome == updater::InterruptedInstallOutcome::Settled ||
                        outcome == updater::InterruptedInstallOutcome::None)
                << label << ": " << error;
            const auto tree = test::snapshot(target);
            EXPECT_TRUE(tree == oldTree || tree == newTree) << label;
            EXPECT_EQ(foldersBelow(target), tree == oldTree ? oldFolders : newFolders) << label;
            EXPECT_FALSE(holdsBackupOrJournal(target)) << label;
            settledOld += tree == oldTree;
            settledNew += tree == newTree;
            table += label + ": " + afterKill +
                     " -> after the next start: " + describe(target, oldTree, newTree) + "\n";

            if (tree != newTree) {
                if (!std::filesystem::exists(zip))
                    package(v2, manifest);
                run = runUpdater(args(pidOfEndedProcess(), vendor), env());
                EXPECT_EQ(run.exitCode, 0) << label << "\n" << run.err;
            }
            EXPECT_EQ(test::snapshot(target), newTree) << label;
        }
    }
    std::printf("%s", table.c_str());
    EXPECT_GT(settledOld, 0);
    EXPECT_GT(settledNew, 0);
}

// Another user who may write the folder (here: the same user, standing in for a member of the
// operator's group) swaps manifest.json for a link to a file of the operator's at any moment of
// the install: the install never writes through it, and nothing outside the folder changes.
TEST_F(InterruptedInstall, LinkPlantedAtTheManifestDuringTheInstallLeadsNoWriteOutside)
{
    const std::filesystem::path outside = dir / "outside";
    const std::filesystem::path notes = outside / "notes.txt";
    std::filesystem::create_directories(outside);
    test::writeFile(notes, "the operator's private notes\n");
    const auto outsideBefore = test::snapshot(outside);
    const std::filesystem::path fired = dir / "fired";
    int plants = 0;
    const ::mode_t folderModes[] = {0700, 0775};
    for (const ::mode_t mode : folderModes) {
        for (const char *kind : {"write", "rename", "link", "fsync"}) {
            for (int call = 1;; ++call) {
                resetToVersionOne();
                ASSERT_EQ(::chmod(target.c_str(), mode), 0);
                auto plant = env();
                preloadSyscallFaults(plant);
                plant["QUORVANTA_TEST_SYSCALL_FAULT"] =
                    kind + std::string(":") + std::to_string(call);
                plant["QUORVANTA_TEST_SYSCALL_PLANT"] =
                    (target / "manifest.json").string() + ":" + notes.string();
                plant["QUORVANTA_TEST_SYSCALL_FIRED"] = fired.string();
                std::filesystem::remove(fired);
                const test::RunResult run = runUpdater(args(pidOfEndedProcess(), vendor), plant);
                if (!std::filesystem::exists(fired))
                    break; // past the install's last call of this kind
                const std::string label = "folder 0" + std::to_string(mode / 64) +
                                          std::to_string(mode / 8 % 8) + std::to_string(mode % 8) +
                                          ", link planted at " + kind + " #" + std::to_string(call);
                EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << label << "\n" << run.err;
                EXPECT_EQ(test::snapshot(outside), outsideBefore) << label << "\n" << run.err;
                ++plants;
            }
        }
    }
    EXPECT_GT(plants, 40);
}

// ---- Files of the program's own folders that something else was put in place of

namespace {

enum class Planted
{
    Nothing,
    Fifo,
    SymbolicLink,
    HardLink
};

struct PlantedCase
{
    const char *name;
    Planted planted;
};

const PlantedCase plantedCases[] = {{"nothing", Planted::Nothing},
                                    {"FIFO", Planted::Fifo},
                                    {"symbolic link", Planted::SymbolicLink},
                                    {"hard link", Planted::HardLink}};

// Puts `planted` at `at`; the links lead to `victim`, a file outside the program's folders.
void plant(Planted planted, const std::filesystem::path &at, const std::filesystem::path &victim)
{
    switch (planted) {
    case Planted::Nothing:
        break;
    case Planted::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Planted::SymbolicLink:
        std::filesystem::create_symlink(victim, at);
        break;
    case Planted::HardLink:
        std::filesystem::create_hard_link(victim, at);
        break;
    }
}

bool isRegularFileItself(const std::filesystem::path &path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

} // namespace

// Every refusal leaves the marker for the next start, and whatever lies at the marker's name is
// replaced, never written through or waited on. Where the folder and the program are sound, the
// application that quit to hand over is started again and shows the marker at once.
TEST_F(UpdaterRun, FailureMarkerIsLeftAndNeverWrittenThroughWhatLiesAtItsName)
{
    const std::filesystem::path logs = dir / "logs";
    const std::filesystem::path marker = logs / "last_update_failure.txt";
    const std::filesystem::path victim = dir / "victim.txt";
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
    const bool root = ::geteuid() == 0;

    // Each case spoils one input of a good run.
    struct Run
    {
        std::vector<std::string> &arguments;
        std::map<std::string, std::string> &environment;
    };
    struct Refusal
    {
        const char *name;
        int exitCode;
        const char *message;
        bool restarted;
        std::function<void(UpdaterRun &, Run)> spoil;
    };
    const Refusal refusals[] = {
        {"invalid pid", 2, "invalid --pid: 0", false,
         [](UpdaterRun &, Run run) { run.arguments[5] = "0"; }},
        {"malformed sha256", 2, "--sha256 must be 64 hex chars", true,
         [](UpdaterRun &, Run run) { run.arguments[7] = "abc"; }},
        {"malformed signature", 2, "--sig must be 128 hex chars", true,
         [](UpdaterRun &, Run run) { run.arguments[9] = "abc"; }},
        {"unusable key", 2, "release pubkey is not usable; refusing to install", true,
         [](UpdaterRun &, Run run) {
             run.environment["QUORVANTA_TEST_RELEASE_PUBKEY_HEX"] = std::string(63, 'a') + "x";
         }},
        {"zip missing", 2, "zip not found", true,
         [](UpdaterRun &t, Run run) { run.arguments[1] = (t.dir / "missing.zip").string(); }},
        {"zip a link", 2, "zip is a symbolic link; refusing to install", true,
         [](UpdaterRun &t, Run run) {
             std::filesystem::create_symlink(t.zip, t.dir / "link.zip");
             run.arguments[1] = (t.dir / "link.zip").string();
         }},
        {"zip writable by others", 2, "zip is writable by other users; refusing to install", true,
         [](UpdaterRun &t, Run) { ::chmod(t.zip.c_str(), 0666); }},
        {"zip of another user", 2, "zip belongs to another user; refusing to install", true,
         [](UpdaterRun &t, Run) { ASSERT_EQ(::chown(t.zip.c_str(), 65534, 65534), 0); }},
        {"target not a folder", 2, "target is not a directory", false,
         [](UpdaterRun &t, Run run) { run.arguments[3] = t.zip.string(); }},
        {"target writable by others", 2,
         "target folder is writable by other users; refusing to install", false,
         [](UpdaterRun &t, Run) { ::chmod(t.target.c_str(), 01777); }},
        {"tampered zip", 4, "signature/sha256 check failed: SHA-256 mismatch", true,
         [](UpdaterRun &, Run run) { run.arguments[7] = std::string(64, '0'); }},
        {"foreign signature", 4, "signature/sha256 check failed: Ed25519 signature check failed",
         true,
         [](UpdaterRun &t, Run run) {
             run.arguments[9] = test::signFileDigest(t.zip, test::generateKeyPair());
         }},
    };
    int runs = 0;
    for (const Refusal &refusal : refusals) {
        if (!root && std::string(refusal.name) == "zip of another user") {
            std::fprintf(stderr, "skipped \"%s\": only root can give a file to another user\n",
                         refusal.name);
            continue;
        }
        for (const PlantedCase &c : plantedCases) {
            const std::string label = std::string(refusal.name) + ", " + c.name;
            // A log of its own: a program started by an earlier run may still be starting.
            const std::filesystem::path launches = dir / ("launches-" + std::to_string(++runs));
            std::filesystem::remove(marker);
            std::filesystem::remove(dir / "link.zip");
            std::filesystem::remove(zip);
            ::chmod(target.c_str(), 0755);
            test::writeFile(victim, "victim line\n");
            plant(c.planted, marker, victim);
            package(v2, test::manifestFor(v2));
            auto arguments = args(pidOfEndedProcess(), vendor);
            auto environment = env();
            environment[updater::failureMarkerVariable] = marker.string();
            environment["QV_FAKE_APP_LOG"] = launches.string();
            refusal.spoil(*this, {arguments, environment});

            test::RunResult run;
            {
                const qvtest::Watchdog watchdog(std::chrono::seconds(30), "updater, " + label);
                run = test::runProgram(seamed, arguments, environment);
            }
            EXPECT_EQ(run.exitCode, refusal.exitCode) << label << "\n" << run.err;
            EXPECT_EQ(test::readFile(victim), "victim line\n") << label;
            ASSERT_TRUE(isRegularFileItself(marker)) << label;
            EXPECT_EQ(test::readFile(marker), "exit=" + std::to_string(refusal.exitCode) +
                                                  "\nmessage=" + refusal.message + "\n")
                << label;
            EXPECT_EQ(std::filesystem::status(marker).permissions() &
                          (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                      std::filesystem::perms::none)
                << label;
            if (refusal.restarted && c.planted == Planted::Nothing) {
                EXPECT_EQ(test::waitForFileContent(launches),
                          "started " + target.string() + " showing " + refusal.message + "\n")
                    << label << "\n"
                    << run.err;
            } else if (!refusal.restarted) {
                EXPECT_EQ(run.err.find("restarting"), std::string::npos) << label << run.err;
            }
        }
    }
}

// ---- Files that another local user could have put into the install folder

namespace {

// A program that leaves a trace when started, planted under `at`.
void plantProgram(const std::filesystem::path &at, const std::filesystem::path &trace)
{
    test::writeFile(at, "#!/bin/sh\necho ran > '" + trace.string() + "'\n");
    std::filesystem::permissions(at, static_cast<std::filesystem::perms>(0755));
}

// The failure marker's place, in a folder that only this user may write.
std::filesystem::path privateMarker(const std::filesystem::path &dir)
{
    const std::filesystem::path marker = dir / "logs/last_update_failure.txt";
    std::filesystem::create_directories(marker.parent_path());
    std::filesystem::permissions(marker.parent_path(), std::filesystem::perms::owner_all);
    return marker;
}

void giveToAnotherUser(const std::filesystem::path &path)
{
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
}

// Runs the updater on a sound package into a folder it must refuse before the wait: exit code 2,
// the reason as its only line and in the marker; nothing changed, waited for or started.
void expectRefusedBeforeTheWait(UpdaterRun &t, const std::filesystem::path &marker,
                                const std::string &why, const std::string &label)
{
    const auto before = test::snapshot(t.target);
    t.package(t.v2, test::manifestFor(t.v2));
    auto environment = t.env();
    environment[updater::failureMarkerVariable] = marker.string();

    const test::RunResult run =
        test::runProgram(t.seamed, t.args(pidOfEndedProcess(), t.vendor), environment);
    EXPECT_EQ(run.exitCode, 2) << label << "\n" << run.err;
    EXPECT_EQ(run.err, "[updater] " + why + "\n") << label;
    EXPECT_EQ(test::readFile(marker), "exit=2\nmessage=" + why + "\n") << label;
    EXPECT_EQ(test::snapshot(t.target), before) << label;
    EXPECT_TRUE(std::filesystem::exists(t.zip)) << label;
    EXPECT_FALSE(std::filesystem::exists(t.appLog)) << label;
}

} // namespace

// A folder that others can write lets them plant a journal and backups for the recovery to move
// into place, and replace what is started: the updater refuses it before anything moves, says
// why and starts nothing, even for a sound package.
TEST_F(UpdaterRun, FolderThatOthersCanWriteIsRefusedBeforeAnyRecovery)
{
    const bool root = ::geteuid() == 0;
    const std::filesystem::path marker = privateMarker(dir.path());
    const std::filesystem::path trace = dir / "planted-program-ran";
    const struct
    {
        const char *name;
        const char *folder; // below the target
        mode_t mode;
        bool anotherUsers;
        const char *message;
        bool sharedGroup = false; // the folder's group is that of another account
    } cases[] = {
        {"target 0777", "", 0777, false, "target folder is writable by other users"},
        {"target 1777", "", 01777, false, "target folder is writable by other users"},
        {"subfolder 0777", "models", 0777, false,
         "folder models in the target is writable by other users"},
        {"subfolder 1777", "models", 01777, false,
         "folder models in the target is writable by other users"},
        {"target of another user", "", 0755, true, "target folder belongs to another user"},
        {"subfolder of another user", "models", 0755, true,
         "folder models in the target belongs to another user"},
        // The system's own answer: the group of "nobody" is not this user's alone.
        {"target 0775 of a shared group", "", 0775, false,
         "target folder is writable by other users", true},
        {"subfolder 2775 of a shared group", "models", 02775, false,
         "folder models in the target is writable by other users", true},
    };
    const struct passwd *nobody = ::getpwnam("nobody");
    for (const auto &c : cases) {
        if ((c.anotherUsers || c.sharedGroup) && !root) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a folder to another user\n",
                         c.name);
            continue;
        }
        if (c.sharedGroup && (!nobody || nobody->pw_uid == 0)) {
            std::fprintf(stderr, "skipped \"%s\": no account \"nobody\"\n", c.name);
            continue;
        }
        startCaseOver({marker, trace});
        // What another user planted: a journal nobody can read and a program as a backup.
        const std::filesystem::path journal = target / updater::installJournalName;
        test::writeFile(journal, "not a journal");
        ::chmod(journal.c_str(), 0);
        plantProgram(target / "Quorvanta.quorvanta-bak", trace);
        if (root) {
            giveToAnotherUser(journal);
            giveToAnotherUser(target / "Quorvanta.quorvanta-bak");
        }
        const std::filesystem::path folder = target / c.folder;
        if (c.sharedGroup) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), nobody->pw_gid), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.anotherUsers)
            giveToAnotherUser(folder);
        expectRefusedBeforeTheWait(*this, marker, std::string(c.message) + "; refusing to install",
                                   c.name);
        EXPECT_FALSE(std::filesystem::exists(trace)) << c.name;
    }
}

// In a sound folder, a backup that another user made, or that anyone may change, is never moved
// into place: not by the recovery of an unreadable journal, nor as the stale backup of a missing
// file. The program started afterwards is the updater's own one, if any.
TEST_F(UpdaterRun, BackupThatAnotherUserCouldHaveMadeIsNeverMovedIntoPlace)
{
    const bool root = ::geteuid() == 0;
    const std::filesystem::path marker = privateMarker(dir.path());
    const std::filesystem::path trace = dir / "planted-program-ran";
    const struct
    {
        const char *name;
        bool anotherUsers;      // else writable by others
        bool unreadableJournal; // else the file of the backup is missing
        int exitCode;
        const char *message;
    } cases[] = {
        {"another user's backup, unreadable journal", true, true, 1,
         "cannot roll back the interrupted install; rollback errors: refusing to restore "
         "Quorvanta (its backup belongs to another user)"},
        {"backup writable by others, unreadable journal", false, true, 1,
         "cannot roll back the interrupted install; rollback errors: refusing to restore "
         "Quorvanta (its backup is writable by other users)"},
        {"another user's stale backup of a missing file", true, false, 1,
         "refusing to restore stale backup of Quorvanta (it belongs to another user)"},
        {"stale backup writable by others of a missing file", false, false, 1,
         "refusing to restore stale backup of Quorvanta (it is writable by other users)"},
    };
    for (const auto &c : cases) {
        if (c.anotherUsers && !root) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a file to another user\n",
                         c.name);
            continue;
        }
        startCaseOver({marker, trace});
        const std::filesystem::path backup = target / "Quorvanta.quorvanta-bak";
        plantProgram(backup, trace);
        if (c.anotherUsers)
            giveToAnotherUser(backup);
        else
            ::chmod(backup.c_str(), 0777);
        if (c.unreadableJournal)
            test::writeFile(target / updater::installJournalName, "not a journal");
        else
            std::filesystem::remove(target / "Quorvanta");
        const auto before = test::snapshot(target);
        package(v2, test::manifestFor(v2));
        auto environment = env();
        environment[updater::failureMarkerVariable] = marker.string();
        // The journal's recovery comes before the signature check: a refused package will do.
        const test::KeyPair &signer = c.unreadableJournal ? test::generateKeyPair() : vendor;

        const test::RunResult run =
            test::runProgram(seamed, args(pidOfEndedProcess(), signer), environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        EXPECT_EQ(test::readFile(marker),
                  "exit=" + std::to_string(c.exitCode) + "\nmessage=" + c.message + "\n")
            << c.name << "\n"
            << run.err;
        EXPECT_EQ(test::snapshot(target), before) << c.name;
        if (c.unreadableJournal) {
            EXPECT_EQ(test::waitForFileContent(appLog),
                      "started " + target.string() + " showing " + c.message + "\n")
                << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(trace)) << c.name;
    }
}

// The marker goes only into a real folder of this user: one that is a link to elsewhere gets
// nothing, and the updater still ends.
TEST_F(UpdaterRun, FailureMarkerIsNotLeftInALinkedFolder)
{
    const std::filesystem::path elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir / "logs");
    auto arguments = args(pidOfEndedProcess(), vendor);
    arguments[1] = (dir / "missing.zip").string();
    auto environment = env();
    environment[updater::failureMarkerVariable] = (dir / "logs/last_update_failure.txt").string();
    const test::RunResult run = test::runProgram(seamed, arguments, environment);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The journal is written through a temp name beside it; what lies at that name when the updater
// starts does not stop the install or carry the journal elsewhere.
TEST_F(UpdaterRun, JournalTempNameIsNeverOpenedAsItWasFound)
{
    const std::filesystem::path temporary =
        target / (std::string(updater::installJournalName) + ".tmp");
    const std::filesystem::path victim = dir / "victim.txt";
    const std::string manifest = test::manifestFor(v2);
    for (const PlantedCase &c : plantedCases) {
        if (c.planted == Planted::Nothing)
            continue;
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        test::installTree(target, v1, test::manifestFor(v1, "1.0"));
        if (!std::filesystem::exists(seamed))
            std::filesystem::copy_file(seamedBuild, seamed);
        test::writeFile(victim, "victim line\n");
        plant(c.planted, temporary, victim);
        package(v2, manifest);

        test::RunResult run;
        {
            const qvtest::Watchdog watchdog(std::chrono::seconds(30),
                                            std::string("updater, journal temp ") + c.name);
            run = test::runProgram(seamed, args(pidOfEndedProcess(), vendor), env());
        }
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.err;
        EXPECT_EQ(test::readFile(victim), "victim line\n") << c.name;
        EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest)) << c.name;
    }
}

// A group that may write the install folder and the program lets its members replace them: the
// folder is refused unless the group is this user's alone, as a private group of one account is.
TEST_F(UpdaterRun, GroupWritableFolderIsRefusedUnlessTheGroupIsPrivate)
{
    const std::filesystem::path marker = privateMarker(dir.path());
    const struct
    {
        const char *sharing;
        int exitCode;
    } cases[] = {{"shared", 2}, {"private", 0}};
    for (const auto &c : cases) {
        startCaseOver({marker});
        ASSERT_EQ(::chmod(target.c_str(), 02775), 0);
        ASSERT_EQ(::chmod((target / "models").c_str(), 0775), 0);
        ASSERT_EQ(::chmod((target / "Quorvanta").c_str(), 0775), 0);
        const auto before = test::snapshot(target);
        const std::string manifest = test::manifestFor(v2);
        package(v2, manifest);
        auto environment = env();
        environment["QUORVANTA_TEST_GROUP_SHARING"] = c.sharing;
        environment[updater::failureMarkerVariable] = marker.string();

        const test::RunResult run =
            test::runProgram(seamed, args(pidOfEndedProcess(), vendor), environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.sharing << "\n" << run.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest)) << c.sharing;
            EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
        } else {
            EXPECT_EQ(run.err,
                      "[updater] target folder is writable by other users; refusing to install\n");
            EXPECT_EQ(test::snapshot(target), before) << c.sharing;
            EXPECT_TRUE(std::filesystem::exists(zip)) << c.sharing;
            EXPECT_FALSE(std::filesystem::exists(appLog)) << c.sharing;
        }
    }
}

// The same, asked of the folder check itself with a group look-up of the test's choosing.
TEST(UpdaterFolderCheck, GroupWriteIsOpenToOthersOnlyForASharedGroup)
{
    struct LookupScope
    {
        explicit LookupScope(platform::GroupSharedLookup lookup)
        {
            platform::setGroupSharedLookup(lookup);
        }
        ~LookupScope() { platform::setGroupSharedLookup(nullptr); }
    };
    const platform::GroupSharedLookup shared = [](gid_t, uid_t) { return true; };
    const platform::GroupSharedLookup alone = [](gid_t, uid_t) { return false; };
    const struct
    {
        const char *name;
        const char *folder; // below the target
        mode_t mode;
        platform::GroupSharedLookup lookup;
        std::string why;
    } cases[] = {
        {"target 0775, shared group", "", 0775, shared, "target folder is writable by other users"},
        {"target 0775, private group", "", 0775, alone, ""},
        {"target 0770, shared group", "", 0770, shared, "target folder is writable by other users"},
        {"subfolder 2775, shared group", "models", 02775, shared,
         "folder models in the target is writable by other users"},
        {"subfolder 2775, private group", "models", 02775, alone, ""},
        {"target 0755, shared group", "", 0755, shared, ""},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        const std::filesystem::path target = dir / "app";
        std::filesystem::create_directories(target / "models");
        ASSERT_EQ(::chmod((target / c.folder).c_str(), c.mode), 0) << c.name;
        const LookupScope lookup(c.lookup);
        EXPECT_EQ(updater::folderOpenToOthers(target), c.why) << c.name;
    }
}

// An install folder or program named through a link is judged where the link leads: a link to a
// folder anyone may write is refused, and a link to a sound folder or program is no reason to
// refuse (its own bits are always open and mean nothing).
TEST_F(UpdaterRun, LinksAreJudgedByWhereTheyLead)
{
    const std::filesystem::path link = dir / "app-link";
    const std::filesystem::path programLink = dir / "program-link";
    std::filesystem::create_directory_symlink(target, link);
    std::filesystem::create_symlink(target / "Quorvanta", programLink);
    const struct
    {
        const char *name;
        bool targetThroughLink;
        bool restartThroughLink;
        mode_t targetMode;
        int exitCode;
    } cases[] = {
        {"target through a link to a folder anyone may write", true, false, 0777, 2},
        {"target through a link to a sound folder", true, false, 0755, 0},
        {"program through a link to a sound program", false, true, 0755, 0},
    };
    for (const auto &c : cases) {
        startCaseOver({});
        ASSERT_EQ(::chmod(target.c_str(), c.targetMode), 0);
        const auto before = test::snapshot(target);
        const std::string manifest = test::manifestFor(v2);
        package(v2, manifest);
        auto arguments = args(pidOfEndedProcess(), vendor);
        if (c.targetThroughLink)
            arguments[3] = link.string();
        if (c.restartThroughLink)
            arguments.insert(arguments.end(), {"--restart", programLink.string()});

        const test::RunResult run = test::runProgram(seamed, arguments, env());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest)) << c.name;
            EXPECT_EQ(run.err.find("not starting"), std::string::npos) << c.name << run.err;
            EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n")
                << c.name;
        } else {
            EXPECT_EQ(run.err,
                      "[updater] target folder is writable by other users; refusing to install\n")
                << c.name;
            EXPECT_EQ(test::snapshot(target), before) << c.name;
            EXPECT_FALSE(std::filesystem::exists(appLog)) << c.name;
        }
    }
}

// After a refusal the updater waits for the application before starting it again; the wait may
// be long, so the folder and the program are judged again after it, each on its own.
TEST_F(UpdaterRun, RestartAfterARefusalJudgesFolderAndProgramAgainAfterTheWait)
{
    const struct
    {
        const char *name;
        std::filesystem::path opened; // made writable by anyone while the updater waits
        const char *line;             // what the updater says instead of starting it
    } cases[] = {
        {"a subfolder opened during the wait", target / "models", nullptr},
        {"the program opened during the wait", target / "Quorvanta", "[updater] not starting "},
    };
    for (const auto &c : cases) {
        startCaseOver({dir / "v1.log"});
        package(v2, test::manifestFor(v2));
        test::ChildProcess app((target / "Quorvanta").string(), {},
                               {{"QV_FAKE_APP_LOG", (dir / "v1.log").string()}}, dir.path());
        ASSERT_NE(test::waitForFileContent(dir / "v1.log").find("started"), std::string::npos);
        auto arguments = args(std::to_string(app.pid()), vendor);
        arguments[7] = "abc"; // a malformed digest: refused before the wait
        test::ChildProcess updater(seamed, arguments, env());
        ASSERT_TRUE(updater.waitForStderr("to exit (timeout 60000 ms)...\n")) << c.name;
        ASSERT_EQ(::chmod(c.opened.c_str(), 0777), 0) << c.name;
        app.closeStdin();

        const test::RunResult run = updater.finish();
        EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find("[updater] --sha256 must be 64 hex chars\n"), std::string::npos)
            << c.name << "\n"
            << run.err;
        if (c.line) {
            EXPECT_NE(run.err.find(c.line), std::string::npos) << c.name << "\n" << run.err;
        } else {
            EXPECT_EQ(run.err.find("restarting"), std::string::npos) << c.name << "\n" << run.err;
        }
        EXPECT_FALSE(std::filesystem::exists(appLog)) << c.name;
    }
}

// Any account that may read the install folder may flock it; the update goes on regardless, as
// the lock an install takes is on a file that only the folder's owner can open.
TEST_F(UpdaterRun, AnotherAccountHoldingTheFolderCannotStallTheUpdate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another account";
    { // An earlier install left the lock file, which the other account tries too.
        const platform::InstallFolderLock earlierInstall(updater::installLockPath(target));
        ASSERT_TRUE(earlierInstall.held());
    }
    const std::string manifest = test::manifestFor(v2);
    package(v2, manifest);
    const qvtest::ForeignLockHolder other(target, updater::installLockName);
    ASSERT_EQ(other.report().folderError, 0) << "the other account could not lock the folder";
    EXPECT_EQ(other.report().fileError, EACCES);

    const qvtest::Watchdog watchdog(std::chrono::seconds(60), "an update beside a foreign lock");
    test::ChildProcess updater(seamed, args(pidOfEndedProcess(), vendor), env());
    const test::RunResult run = updater.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(test::snapshot(target), expectedAfter(v2, manifest));
    EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n");
}

// Another install of this user that keeps the folder past the wait: nothing is installed, the
// marker says why, and the application, which quit for the update, is started again.
TEST_F(UpdaterRun, FolderLockedPastTheWaitIsRefusedAndTheProgramStartedAgain)
{
    const std::filesystem::path marker = privateMarker(dir.path());
    const auto v1Tree = test::snapshot(target);
    package(v2, test::manifestFor(v2));
    const platform::InstallFolderLock otherInstall(updater::installLockPath(target));
    ASSERT_TRUE(otherInstall.held());
    auto environment = env();
    environment["QUORVANTA_TEST_LOCK_WAIT_MS"] = "0";
    environment[updater::failureMarkerVariable] = marker.string();

    const test::RunResult run =
        test::runProgram(seamed, args(pidOfEndedProcess(), vendor), environment);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const std::string why = "install folder stayed locked by another install for 0 ms; refusing "
                            "to install";
    EXPECT_NE(run.err.find("[updater] " + why +
                           "\n[updater] restarting Quorvanta; nothing was "
                           "installed\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::readFile(marker), "exit=2\nmessage=" + why + "\n");
    EXPECT_EQ(test::snapshot(target), v1Tree);
    EXPECT_TRUE(std::filesystem::exists(zip));
    // The application found the marker at its start.
    EXPECT_EQ(test::waitForFileContent(appLog),
              "started " + target.string() + " showing " + why + "\n");
}

// A lock file that someone besides the folder's owner could open, or that leads elsewhere, makes
// the folder as unsafe as one that others may write: refused before anything moves or starts.
TEST_F(UpdaterRun, LockFileThatIsNotTheOwnersAloneIsRefusedLikeAFolderOthersMayWrite)
{
    const std::filesystem::path marker = privateMarker(dir.path());
    const std::filesystem::path outside = dir / "operator-file";
    const std::filesystem::path lockFile = updater::installLockPath(target);
    const struct
    {
        const char *name;
        std::function<void()> plant;
        const char *why;
        bool needsRoot = false;
    } cases[] = {
        {"link to a file of the operator's",
         [&] { std::filesystem::create_symlink(outside, lockFile); }, "is a symbolic link"},
        {"readable by all",
         [&] {
             test::writeFile(lockFile, "");
             ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
         },
         "may be opened by other users"},
        {"second name of the operator's file",
         [&] { std::filesystem::create_hard_link(outside, lockFile); }, "has another name"},
        {"another account's",
         [&] {
             test::writeFile(lockFile, "");
             ASSERT_EQ(::chmod(lockFile.c_str(), 0600), 0);
             giveToAnotherUser(lockFile);
         },
         "belongs to another user", true},
    };
    for (const auto &c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            std::fprintf(stderr, "skipped \"%s\": only root can give a file away\n", c.name);
            continue;
        }
        startCaseOver({marker, outside, lockFile});
        test::writeFile(outside, "the operator's");
        ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
        c.plant();
        expectRefusedBeforeTheWait(*this, marker,
                                   "install lock file quorvanta-install.lock " +
                                       std::string(c.why) + "; refusing to install",
                                   c.name);
        EXPECT_EQ(test::readFile(outside), "the operator's") << c.name;
    }
}

namespace {

mode_t permissionsOf(const std::filesystem::path &path)
{
    struct stat info
    {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// A signed package whose programs record no execute bit (mode 0644, or made by MS-DOS with no
// Unix mode at all, as zip tools on Windows write it) is installed whole, and the application
// starts again: by the updater, and by the operator once the updater has ended. The two programs
// become 0755; every other file keeps what its entry records.
TEST_F(UpdaterRun, ProgramsWithoutExecuteBitsStillStartAfterTheInstall)
{
    const struct
    {
        const char *name;
        std::uint32_t mode;
    } cases[] = {
        {"mode 0644", 0100644},
        {"made by MS-DOS", test::madeByMsDos},
    };
    for (const auto &c : cases) {
        startCaseOver({});
        std::vector<PackageFile> files = v2;
        for (PackageFile &file : files) {
            if (file.path == "Quorvanta" || file.path == "updater")
                file.mode = c.mode;
        }
        files.push_back({"lang/ru.qm", "strings", c.mode});
        files.push_back({"tools/helper", "#!/bin/sh\n", 0100755});
        const std::string manifest = test::manifestFor(files);
        package(files, manifest);

        const test::RunResult run =
            test::runProgram(seamed, args(pidOfEndedProcess(), vendor), env());
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.err;
        EXPECT_EQ(test::snapshot(target), expectedAfter(files, manifest)) << c.name;
        EXPECT_EQ(permissionsOf(target / "Quorvanta"), 0755u) << c.name;
        EXPECT_EQ(permissionsOf(target / "updater"), 0755u) << c.name;
        EXPECT_EQ(permissionsOf(target / "lang/ru.qm"), 0644u) << c.name;
        EXPECT_EQ(permissionsOf(target / "tools/helper"), 0755u) << c.name;
        EXPECT_EQ(test::waitForFileContent(appLog), "started " + target.string() + "\n") << c.name;

        test::RunResult operatorStart;
        EXPECT_NO_THROW(operatorStart = test::runProgram((target / "Quorvanta").string(), {}))
            << c.name;
        EXPECT_EQ(operatorStart.exitCode, 0) << c.name;
    }
}

// An install after which the application cannot be started is no success: instead of "done."
// the updater says why, ends with exit code 5 and leaves the marker for the operator's next
// start. The new release stays whole and the zip is gone.
TEST_F(UpdaterRun, ApplicationThatCannotBeStartedAfterTheInstallIsNoSuccess)
{
    const std::filesystem::path marker = privateMarker(dir.path());
    const std::filesystem::path script = dir / "script";
    const struct
    {
        const char *name;
        bool notAProgram;   // the package's Quorvanta holds text the system cannot run
        mode_t scriptMode;  // the restart program is `script` with this mode, unless 0
        bool scriptMissing; // the restart program is named but not there
        const char *line;   // what the updater says about the start
        const char *why;
    } cases[] = {
        {"a program the system cannot run", true, 0, false,
         "[updater] failed to launch Quorvanta (errno 8)\n", "errno 8: Exec format error"},
        {"a restart program without execute bits", false, 0644, false,
         "[updater] failed to launch Quorvanta (errno 13)\n", "errno 13: Permission denied"},
        {"a restart program that is not there", false, 0, true,
         "[updater] failed to launch Quorvanta (errno 2)\n", "errno 2: No such file or directory"},
        {"a restart program that others may replace", false, 0777, false,
         "[updater] not starting SCRIPT: it is writable by other users\n",
         "it is writable by other users"},
    };
    for (const auto &c : cases) {
        startCaseOver({marker, script});
        std::vector<PackageFile> files = v2;
        if (c.notAProgram)
            files[0].data = "not a program\n";
        const std::string manifest = test::manifestFor(files);
        package(files, manifest);
        auto arguments = args(pidOfEndedProcess(), vendor);
        if (c.scriptMode != 0 || c.scriptMissing)
            arguments.insert(arguments.end(), {"--restart", script.string()});
        if (c.scriptMode != 0) {
            plantProgram(script, dir / "ran");
            ASSERT_EQ(::chmod(script.c_str(), c.scriptMode), 0) << c.name;
        }
        auto environment = env();
        environment[updater::failureMarkerVariable] = marker.string();

        const test::RunResult run = test::runProgram(seamed, arguments, environment);
        EXPECT_EQ(run.exitCode, 5) << c.name << "\n" << run.err;
        std::string line = c.line;
        if (const size_t at = line.find("SCRIPT"); at != std::string::npos)
            line.replace(at, 6, script.string());
        const std::string message =
            std::string("installed, but the application could not be started again (") + c.why +
            ")";
        EXPECT_TRUE(run.err.ends_with("[updater] launching Quorvanta...\n" + line + "[updater] " +
                                      message + "\n"))
            << c.name << "\n"
            << run.err;
        EXPECT_EQ(run.err.find("done."), std::string::npos) << c.name;
        EXPECT_EQ(test::readFile(marker), "exit=5\nmessage=" + message + "\n") << c.name;
        EXPECT_EQ(test::snapshot(target), expectedAfter(files, manifest)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(zip)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(appLog)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << c.name;
    }
}

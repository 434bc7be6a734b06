// Kills the updater at a random moment of an install, many times, with SIGKILL and with
// SIGTERM, and classifies what is left in the application folder: right after the kill, after
// the next updater run that refuses its package (it only recovers the folder), and after the
// next run with the same package. Each state is the old release, the new one, or a mix.
// Usage: bench_updater_kill [kills per signal=30] [files=41] [bytes per file=2097152] [seed=1]
#include "updater/InstallTransaction.h"
#include "updater/package/InstallJournal.h"
#include "updater/package/ReleaseCrypto.h"

#include <sodium.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// posix_spawn gives the child exactly the environment it is passed, so spawnUpdater copies this
// one and appends its own entries.
extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string sha256Hex(const std::string &data)
{
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return updater::encodeHex(digest, 32);
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct File
{
    // Relative to the release root, with forward slashes; it serves as manifest path, zip entry
    // name and Tree key alike.
    std::string path;
    std::string data;
};

// A release: `files` files of `bytes` each, spread over a few folders; `version` changes every
// byte. Version 2 drops the first file of version 1 and adds one in a folder of its own.
std::vector<File> release(int version, size_t files, size_t bytes)
{
    // A different seed per version gives files of the same path different contents, while each run
    // of the bench builds the same two releases.
    std::mt19937_64 random(static_cast<std::uint64_t>(version) * 7919);
    std::vector<File> release;
    // With files = 41, version 1 takes i = 0 to 40 and version 2 takes 1 to 41, so both hold 41
    // files. Files 1 to 40 keep their paths and change their contents, file 0 has to vanish in the
    // update, and file 41 lands in extra/new.
    for (size_t i = version == 1 ? 0 : 1; i < files + (version == 1 ? 0 : 1); ++i) {
        File file;
        file.path = (i == files ? std::string("extra/new") : "dir" + std::to_string(i % 5)) +
                    "/file" + std::to_string(i) + ".bin";
        file.data.resize(bytes);
        for (size_t k = 0; k + 8 <= bytes; k += 8) {
            const std::uint64_t value = random();
            std::memcpy(&file.data[k], &value, 8);
        }
        release.push_back(std::move(file));
    }
    return release;
}

std::string manifestFor(const std::vector<File> &files)
{
    std::string text = "{\"version\":\"2\",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        text += (i ? "," : "") + std::string("{\"path\":\"") + files[i].path + "\",\"sha256\":\"" +
                sha256Hex(files[i].data) + "\",\"size\":" + std::to_string(files[i].data.size()) +
                "}";
    return text + "]}";
}

bool writePackage(const fs::path &zipPath, const std::vector<File> &files,
                  const std::string &manifest)
{
    int error = 0;
    zip_t *archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    auto add = [&](const std::string &name, const std::string &bytes) {
        // libzip keeps only the pointer here and reads the bytes in zip_close, so files and
        // manifest must outlive that call. Its result tells whether the archive was written.
        zip_source_t *source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
        // Stored, so the install's time goes to writing and hashing, as with program files.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    add("manifest.json", manifest);
    for (const File &file : files)
        add(file.path, file.data);
    return zip_close(archive) == 0;
}

using Tree = std::map<std::string, std::string>; // relative path -> SHA-256

// The expected content of the application folder after a complete install, in the form stateOf
// builds from the disk. The manifest counts as an installed file, so a release of 41 files has 42
// entries.
Tree treeOf(const std::vector<File> &files, const std::string &manifest)
{
    Tree tree{{"manifest.json", sha256Hex(manifest)}};
    for (const File &file : files)
        tree[file.path] = sha256Hex(file.data);
    return tree;
}

struct FolderState
{
    Tree files; // regular files that are neither backups, the journal nor the install lock
    int backups = 0;
    bool journal = false;
};

// Backups and journal files are recognised by file name in any folder, the lock only at the root,
// since its relative path is compared. The journal test takes a prefix, so a name that extends the
// journal's counts as well. Other regular files enter the tree, so a stray one makes it differ
// from both releases.
FolderState stateOf(const fs::path &root)
{
    FolderState state;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        if (name.ends_with(updater::backupSuffix))
            ++state.backups;
        else if (name.starts_with(updater::installJournalName))
            state.journal = true;
        else if (relative != updater::installLockName)
            state.files[relative] = sha256Hex(readFile(entry.path()));
    }
    return state;
}

// The values index the second dimension of Tally::counts and with it the printed columns, so their
// order must stay old, new, mix.
enum class Kind
{
    Old,
    New,
    Mix
};

// Old or new needs an exact match of paths and digests and no backup left: the complete new
// release plus one backup is still a mix. A journal does not change the kind and is tallied apart.
Kind kindOf(const FolderState &state, const Tree &oldTree, const Tree &newTree)
{
    if (state.files == oldTree && state.backups == 0)
        return Kind::Old;
    if (state.files == newTree && state.backups == 0)
        return Kind::New;
    return Kind::Mix;
}

// Supplies the --pid argument with a process that has already ended. The waitpid matters: without
// it the child would stay a zombie and its pid would still exist.
std::string pidOfEndedProcess()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return std::to_string(child);
}

struct Child
{
    pid_t pid = -1;
    // Read end of the pipe on the updater's error stream; finish closes it.
    int err = -1;
    std::string text;
};

Child spawnUpdater(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &extraEnv)
{
    int pipeFds[2];
    // O_CLOEXEC keeps the two pipe ends themselves out of the child; the copy that adddup2 makes
    // as descriptor 2 stays open across the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    // The lists point into the strings of the stores, so both stores must be complete before this
    // and live until posix_spawn returns.
    auto pointers = [](std::vector<std::string> &store) {
        std::vector<char *> list;
        for (std::string &text : store)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char *> argv = pointers(argStore), envp = pointers(envStore);
    Child child;
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end still open, read would never report the end of the stream, and
    // finish would hang after the updater had gone.
    close(pipeFds[1]);
    child.err = pipeFds[0];
    return child;
}

// Reads the child's error stream until `text` has come (true) or the stream ended.
bool readUntil(Child &child, const std::string &text)
{
    char buffer[4096];
    // The whole collected text is searched again after each read, so a marker split over two reads
    // is still found.
    while (child.text.find(text) == std::string::npos) {
        const ssize_t n = read(child.err, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        child.text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Reads the rest of the error stream and reaps the child; the exit code, or 128 + signal.
int finish(Child &child)
{
    char buffer[4096];
    // Draining comes before waitpid, because an updater blocked on a full pipe would never end.
    for (ssize_t n; (n = read(child.err, buffer, sizeof buffer)) > 0;)
        child.text.append(buffer, static_cast<size_t>(n));
    close(child.err);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // An end by SIGKILL (9) gives 137 and one by SIGTERM (15) gives 143, so neither can be taken
    // for a run that exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void copyTree(const fs::path &from, const fs::path &to)
{
    // Without an overwrite option fs::copy fails on existing files, and files that only the new
    // release has would survive beside the old ones.
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

struct Tally
{
    int finishedBeforeKill = 0;
    int counts[3][3] = {}; // [moment][kind]: right after the kill, after recovery, after re-run
    int rerunsWithBackups = 0;
    int rerunsNotZero = 0;
    int journalsAfterKill = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const int kills = argc > 1 ? std::atoi(argv[1]) : 30;
    const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 41;
    const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2097152;
    const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
    if (sodium_init() < 0)
        return 1;
    const std::string updaterBinary = QV_UPDATER_SEAMED_BINARY;
    const fs::path root = fs::temp_directory_path() / "qv-bench-updater-kill";
    fs::remove_all(root);
    fs::create_directories(root);

    const std::vector<File> v1 = release(1, files, bytes), v2 = release(2, files, bytes);
    const std::string manifest1 = manifestFor(v1), manifest2 = manifestFor(v2);
    const Tree oldTree = treeOf(v1, manifest1), newTree = treeOf(v2, manifest2);
    const fs::path zip1 = root / "v1.zip", zip2 = root / "v2.zip";
    if (!writePackage(zip1, v1, manifest1) || !writePackage(zip2, v2, manifest2))
        return 1;
    const fs::path pristine = root / "pristine", target = root / "app";
    fs::create_directories(pristine);
    // The old release is installed once by the updater's own code and then copied for each round,
    // which spares an install per kill.
    if (!updater::installFromZip(zip1, pristine, {}).ok)
        return 1;

    unsigned char pk[32], sk[64], foreignPk[32], foreignSk[64];
    crypto_sign_ed25519_keypair(pk, sk);
    crypto_sign_ed25519_keypair(foreignPk, foreignSk);
    auto signature = [&](const fs::path &zip, const unsigned char *secret) {
        const std::string data = readFile(zip);
        unsigned char digest[32], signed64[64];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()),
                           data.size());
        crypto_sign_ed25519_detached(signed64, nullptr, digest, 32, secret);
        return std::make_pair(updater::encodeHex(digest, 32), updater::encodeHex(signed64, 64));
    };
    const auto [zipDigest, zipSignature] = signature(zip2, sk);
    // The digest matches the package, but the signature comes from a key the updater is not told
    // of, which is what makes a run refuse the package.
    const auto [ignored, foreignSignature] = signature(zip2, foreignSk);
    const std::vector<std::string> env = {"QUORVANTA_TEST_RELEASE_PUBKEY_HEX=" +
                                              updater::encodeHex(pk, 32),
                                          "QUORVANTA_TEST_WAIT_MS=60000"};
    const fs::path package = root / "Quorvanta-2.zip";
    const fs::path bootstrap = root / "Quorvanta-updater-bootstrap-1";
    auto arguments = [&](const std::string &sig) {
        return std::vector<std::string>{"--zip",     package.string(),
                                        "--target",  target.string(),
                                        "--pid",     pidOfEndedProcess(),
                                        "--sha256",  zipDigest,
                                        "--sig",     sig,
                                        "--restart", "/bin/true"};
    };
    // Like the application: a fresh bootstrap copy and package each time (both go after success).
    auto startRun = [&](const std::string &sig) {
        // The run before must have been reaped by finish: Linux refuses to write to a program file
        // that is still being executed.
        fs::copy_file(updaterBinary, bootstrap, fs::copy_options::overwrite_existing);
        fs::copy_file(zip2, package, fs::copy_options::overwrite_existing);
        return spawnUpdater(bootstrap.string(), arguments(sig), env);
    };

    // The length of a whole install, from the verified signature to the end.
    std::vector<double> lengths;
    for (int i = 0; i < 3; ++i) {
        copyTree(pristine, target);
        Child run = startRun(zipSignature);
        // Timing begins at the same output line after which the kill loop starts its delay, so the
        // measured length and the random moments share their zero.
        readUntil(run, "[updater] signature verified\n");
        const auto start = Clock::now();
        if (finish(run) != 0)
            return 1;
        lengths.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(lengths.begin(), lengths.end());
    const double installSeconds = lengths[1];
    std::printf("package: %zu files of %zu bytes; install takes %.3f s (median of 3)\n", v2.size(),
                bytes, installSeconds);

    // One generator serves both signals: a seed repeats its sequence of draws, and SIGTERM
    // continues it where SIGKILL stopped.
    std::mt19937 random(seed);
    // Delays run from 0 up to the median length, so a run quicker than its delay ends before the
    // signal: with a median of 0.40 s, a run of 0.35 s escapes a delay of 0.38 s.
    std::uniform_real_distribution<double> moment(0.0, installSeconds);
    for (const int signal : {SIGKILL, SIGTERM}) {
        Tally tally;
        for (int k = 0; k < kills; ++k) {
            copyTree(pristine, target);
            Child run = startRun(zipSignature);
            readUntil(run, "[updater] signature verified\n");
            std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
            // An updater that has already ended is not reaped before finish, so its pid still
            // belongs to it and the signal cannot reach another process.
            kill(run.pid, signal);
            if (finish(run) == 0)
                ++tally.finishedBeforeKill;

            FolderState state = stateOf(target);
            tally.journalsAfterKill += state.journal;
            ++tally.counts[0][static_cast<int>(kindOf(state, oldTree, newTree))];

            // The target is not reset between the three stages: this run meets what the kill left,
            // and the re-run below meets what this one made of it. The exit code is ignored here,
            // as only the state of the folder counts.
            Child refused = startRun(foreignSignature);
            finish(refused);
            state = stateOf(target);
            ++tally.counts[1][static_cast<int>(kindOf(state, oldTree, newTree))];

            Child again = startRun(zipSignature);
            if (finish(again) != 0)
                ++tally.rerunsNotZero;
            state = stateOf(target);
            ++tally.counts[2][static_cast<int>(kindOf(state, oldTree, newTree))];
            if (state.backups > 0 || state.journal)
                ++tally.rerunsWithBackups;
        }
        std::printf("\n%s, %d kills at random moments (%d came after the updater had ended)\n",
                    signal == SIGKILL ? "SIGKILL" : "SIGTERM", kills, tally.finishedBeforeKill);
        const char *moments[] = {"right after the kill", "after a run that recovers only",
                                 "after a re-run with the same package"};
        // Each round adds one to each of the three rows, so old, new and mix add up to the number
        // of kills in every line.
        for (int m = 0; m < 3; ++m)
            std::printf("  %-38s old %2d  new %2d  mix %2d\n", moments[m], tally.counts[m][0],
                        tally.counts[m][1], tally.counts[m][2]);
        std::printf("  journal left by the kill: %d; re-runs not ending 0: %d; re-runs leaving "
                    "backups or a journal: %d\n",
                    tally.journalsAfterKill, tally.rerunsNotZero, tally.rerunsWithBackups);
    }
    fs::remove_all(root);
    return 0;
}

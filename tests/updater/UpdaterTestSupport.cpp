/*
 * Builds the packages, install trees, keys and signatures that updater tests work on, and runs
 * programs to observe them. File contents and a manifest go through writePackage into a zip, while
 * installTree lays the same kind of file list out on disk and snapshot reads a tree back for
 * comparison. Signing works on the SHA-256 of a file, not on its bytes. ChildProcess ties a
 * spawned program to three pipes; waitForStderr and finish share one stderr buffer, so the final
 * result also holds what was read while waiting.
 */
#include "UpdaterTestSupport.h"

#include "updater/package/InstallJournal.h"
#include "updater/package/ReleaseCrypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

extern char **environ;

namespace updater::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-updater-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and path_
    // is taken only afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeZip(const std::filesystem::path &path, const std::vector<ZipItem> &items)
{
    // The hand-made record is 4 signature bytes plus 18 zero bytes, 22 in all: zero entries and no
    // comment.
    if (items.empty()) {
        // libzip writes no file for an empty archive: the end record alone is one.
        writeFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    // libzip reads these buffers only in zip_close and does not own them (last argument 0). A
    // deque never moves its elements on push_back, so earlier data pointers stay valid; a growing
    // vector could move short strings and leave them dangling.
    std::deque<std::string> keep;
    for (const ZipItem &item : items) {
        zip_int64_t index = -1;
        if (item.directory) {
            index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            keep.push_back(item.data);
            zip_source_t *source =
                zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
            index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_RAW);
            // A successful zip_file_add hands the source to the archive; only after a failure is
            // it still ours to free.
            if (index < 0)
                zip_source_free(source);
        }
        if (index < 0)
            throw std::runtime_error("cannot add " + item.name + ": " + zip_strerror(archive));
        constexpr std::uint32_t dosArchiveAttribute = 0x20;
        // The marker value is tested first because it travels in unixMode too. A real mode belongs
        // in the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000. An item without a mode
        // keeps libzip's default attributes.
        if (item.unixMode == madeByMsDos)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_DOS, dosArchiveAttribute);
        else if (item.unixMode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *item.unixMode << 16);
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
}

// A file that is missing or cannot be opened reads as an empty string, which waitForFileContent
// relies on while polling.
std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::filesystem::path &path, const std::string &data)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::array<std::uint8_t, 32> sha256Of(const std::string &data)
{
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char *>(data.data()),
                       data.size());
    return digest;
}

std::string sha256HexOf(const std::string &data)
{
    const auto digest = sha256Of(data);
    return encodeHex(digest.data(), digest.size());
}

std::string sha256HexOfFile(const std::filesystem::path &path)
{
    return sha256HexOf(readFile(path));
}

// Sizes and hashes are computed from the given data, so the text matches exactly these files: data
// "abc" is listed with size 3. An empty list gives an empty array.
std::string manifestFor(const std::vector<PackageFile> &files, const std::string &version)
{
    std::string text =
        "{\n  \"version\": \"" + version + "\",\n  \"channel\": \"stable\",\n  \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        text += i ? ",\n" : "\n";
        text += "    {\"path\": \"" + files[i].path + "\", \"sha256\": \"" +
                sha256HexOf(files[i].data) +
                "\", \"size\": " + std::to_string(files[i].data.size()) + "}";
    }
    return text + "\n  ]\n}\n";
}

// The manifest is passed in rather than derived from the files, so a package can also carry one
// that disagrees with them. It is the first entry, as a regular file with mode 0644.
void writePackage(const std::filesystem::path &zip, const std::vector<PackageFile> &files,
                  const std::string &manifest)
{
    std::vector<ZipItem> items;
    items.push_back({"manifest.json", manifest, 0100644, false});
    for (const PackageFile &file : files)
        items.push_back({file.path, file.data, file.mode, false});
    writeZip(zip, items);
}

std::string KeyPair::publicHex() const
{
    return encodeHex(publicKey.data(), publicKey.size());
}

KeyPair generateKeyPair()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init failed");
    KeyPair pair;
    crypto_sign_ed25519_keypair(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

// The seed is fixed, so every call gives the same pair, unlike generateKeyPair.
KeyPair developmentKeyPair()
{
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init failed");
    static const char seedHex[] =
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::array<std::uint8_t, 32> seed{};
    // Two hex digits make one byte: i = 3 reads characters 6 and 7.
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(seedHex + 2 * i, 2), nullptr, 16));
    KeyPair pair;
    crypto_sign_ed25519_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data());
    return pair;
}

std::string signFileDigest(const std::filesystem::path &file, const KeyPair &key)
{
    // The signed message is the 32-byte binary digest, so a verifier has to hash the file first.
    // The result is 128 hex digits for the 64-byte signature.
    const auto digest = sha256Of(readFile(file));
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_ed25519_detached(signature.data(), nullptr, digest.data(), digest.size(),
                                 key.secretKey.data());
    return encodeHex(signature.data(), signature.size());
}

std::map<std::string, std::string> snapshot(const std::filesystem::path &root)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        // Only the lock directly under root is left out, so its presence does not make two
        // snapshots differ. Folders and permissions are not recorded.
        if (entry.is_regular_file() && entry.path() != root / installLockName)
            files[std::filesystem::relative(entry.path(), root).generic_string()] =
                readFile(entry.path());
    }
    return files;
}

void installTree(const std::filesystem::path &root, const std::vector<PackageFile> &files,
                 const std::string &manifest)
{
    for (const PackageFile &file : files) {
        writeFile(root / file.path, file.data);
        // The mask drops the file type bits: 0100755 becomes 0755.
        std::filesystem::permissions(root / file.path,
                                     static_cast<std::filesystem::perms>(file.mode & 0777));
    }
    writeFile(root / "manifest.json", manifest);
    // Folders as an installer makes them, whatever the umask: only their owner writes them.
    std::filesystem::permissions(root, static_cast<std::filesystem::perms>(0755));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        // Both is_directory and permissions follow links, so without the symlink check a linked
        // folder's target would be changed.
        if (entry.is_directory() && !entry.is_symlink())
            std::filesystem::permissions(entry.path(), static_cast<std::filesystem::perms>(0755));
    }
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env,
                           const std::filesystem::path &workingDirectory)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
    // do not carry the flag. If the child kept the write end of its own stdin, it would never see
    // end of input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    // Both string stores are filled completely before pointers into them are taken, since growth
    // could move the strings, and they must live until posix_spawn returns.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A and "b=c".
        // Entries of env then replace inherited ones of the same name.
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto &[key, value] : env)
        merged[key] = value;
    std::vector<std::string> envStore;
    for (const auto &[key, value] : merged)
        envStore.push_back(key + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held a write end itself, reading stdout or
    // stderr would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
}

ChildProcess::~ChildProcess()
{
    if (!reaped_)
        kill();
    for (int fd : {stdinFd_, stdoutFd_, stderrFd_})
        if (fd >= 0)
            close(fd);
}

// Blocks until the text has appeared, or returns false once stderr ends. The search covers
// everything collected so far, so a text split between two reads is found.
bool ChildProcess::waitForStderr(const std::string &text)
{
    char buffer[4096];
    while (err_.find(text) == std::string::npos) {
        const ssize_t n = read(stderrFd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        err_.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

void ChildProcess::closeStdin()
{
    if (stdinFd_ >= 0)
        close(stdinFd_);
    // The -1 makes a second call and the destructor skip a number that may by then belong to
    // another descriptor.
    stdinFd_ = -1;
}

RunResult ChildProcess::finish()
{
    RunResult result;
    // A child that reads its input to the end would otherwise never exit.
    closeStdin();
    // Both pipes are drained together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                // poll ignores negative descriptors. The real one stays in its member for the
                // destructor to close.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : err_).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    result.err = err_;
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return result;
}

void ChildProcess::kill()
{
    // Once reaped, the pid may be reused, and a signal could hit an unrelated process.
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
}

RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env)
{
    ChildProcess child(program, args, env);
    return child.finish();
}

std::string waitForFileContent(const std::filesystem::path &path)
{
    // The detached program runs on its own; give it a generous ceiling, not a fixed pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string content = readFile(path);
        // A newline marks the content as ready, so a first line still being written is not
        // returned early. At the deadline whatever is there is returned, possibly nothing, without
        // an exception.
        if (content.find('\n') != std::string::npos)
            return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return readFile(path);
}

} // namespace updater::test

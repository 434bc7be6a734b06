#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Building real release packages in tests: zips through libzip, manifests, Ed25519 signatures,
// temporary folders, folder snapshots and child processes.
namespace updater::test {

// A private folder removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A mode that records no Unix mode: the entry is marked as made by MS-DOS with only the archive
// attribute, as zip tools on Windows write it.
inline constexpr std::uint32_t madeByMsDos = 0;

struct ZipItem
{
    ZipItem(std::string name, std::string data = {}, std::optional<std::uint32_t> unixMode = {},
            bool directory = false)
        : name(std::move(name)), data(std::move(data)), unixMode(unixMode), directory(directory)
    {}
    std::string name;
    std::string data;
    std::optional<std::uint32_t> unixMode; // full st_mode (type and permissions), or madeByMsDos
    bool directory = false;
};

void writeZip(const std::filesystem::path &path, const std::vector<ZipItem> &items);

std::string readFile(const std::filesystem::path &path);
void writeFile(const std::filesystem::path &path, const std::string &data);

std::array<std::uint8_t, 32> sha256Of(const std::string &data);
std::string sha256HexOf(const std::string &data);
std::string sha256HexOfFile(const std::filesystem::path &path);

struct PackageFile
{
    std::string path;
    std::string data;
    std::uint32_t mode = 0100644;
};

// manifest.json listing the files with their true digests.
std::string manifestFor(const std::vector<PackageFile> &files, const std::string &version = "2.0");

// A release zip: manifest.json followed by the files, in that order.
void writePackage(const std::filesystem::path &zip, const std::vector<PackageFile> &files,
                  const std::string &manifest);

struct KeyPair
{
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    std::string publicHex() const;
};

KeyPair generateKeyPair();
// The key pair of RFC 8032 test 1: its secret is public, it is the development release key.
KeyPair developmentKeyPair();
// Hex of the Ed25519 signature over the raw SHA-256 digest of the file.
std::string signFileDigest(const std::filesystem::path &file, const KeyPair &key);

// Every regular file below `root`, by relative path, with its bytes; not the install lock file,
// which an install or recovery leaves in the folder for good.
std::map<std::string, std::string> snapshot(const std::filesystem::path &root);

// Lays the files into `root` as an installed release (manifest.json included), its folders 0755.
void installTree(const std::filesystem::path &root, const std::vector<PackageFile> &files,
                 const std::string &manifest);

struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A child process with its standard streams on pipes.
class ChildProcess
{
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {},
                 const std::filesystem::path &workingDirectory = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const { return pid_; }
    // Blocks until the error stream has carried `text` (true) or ended (false).
    bool waitForStderr(const std::string &text);
    void closeStdin();
    // Reads both streams to their end and reaps the child.
    RunResult finish();
    // Kills and reaps the child.
    void kill();

private:
    int pid_ = -1;
    int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
    std::string err_;
    bool reaped_ = false;
    int status_ = 0;
};

RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env = {});

// Waits (bounded) until the file exists and holds a line; returns its content.
std::string waitForFileContent(const std::filesystem::path &path);

} // namespace updater::test

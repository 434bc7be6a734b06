#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct zip;
typedef struct zip zip_t;
struct zip_error;
typedef struct zip_error zip_error_t;

// Reading a release zip: every entry name passes the package path rules before it is used,
// and nothing is written outside the destination folder.
namespace updater {

// Whose fault a failed read or write is: the archive's own bytes (not a zip, a CRC, size or
// header offset that does not hold, an unsafe or linked entry), or this machine (memory, I/O,
// space, rights). Decided by the step that failed: reading the archive fails for its bytes
// unless memory ran out or the file system could not read the zip file; creating and writing the
// copy fails for this machine.
enum class ZipFault
{
    None,
    Archive,
    Local
};

// Whose fault a failed libzip read of the archive is (opening it, or opening, reading or
// inflating one of its entries).
ZipFault faultOfArchiveRead(const zip_error_t *error);

// An open archive; closed on destruction.
class ZipReader
{
public:
    ZipReader() = default;
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;
    ~ZipReader() { close(); }

    bool open(const std::filesystem::path &path, std::string *error, ZipFault *fault = nullptr);
    void close();

    zip_t *archive() const { return archive_; }
    bool isOpen() const { return archiveOpen_; }

private:
    std::FILE *file_ = nullptr; // owned by the archive once it is open
    zip_t *archive_ = nullptr;
    bool archiveOpen_ = false;
};

struct ZipEntry
{
    std::string name; // relative, UTF-8, '/' separators
    std::uint64_t uncompressedSize = 0;
};

struct ExtractResult
{
    bool ok = false;
    std::string error;
    std::vector<std::string> extracted; // written entries, in archive order
};

using ExtractCallback = std::function<bool(const ZipEntry &, const std::filesystem::path &)>;

// What the archive records about one entry.
struct ZipEntryStat
{
    std::string rawName;
    std::uint64_t uncompressedSize = 0;
    bool isDirectory = false;
    bool isLink = false;        // recorded as a symbolic link (or another non-file) by Unix
    std::uint32_t unixMode = 0; // permission bits when the entry records Unix attributes
};

bool statZipEntry(zip_t *archive, std::uint64_t index, ZipEntryStat *out);

// With a `stagingSuffix`, every file is written under its name plus that suffix (whatever lay
// there is removed first, never written through) and the callback gets that path; the names
// themselves are left alone. Files keep the execute bits their entries record (never more than
// 0755); the entries named in `programs` (relative paths, spelled as on disk) are written 0755
// whatever they record.
ExtractResult extractAll(const std::filesystem::path &zipPath, const std::filesystem::path &destDir,
                         const std::vector<std::string> &skipList, ExtractCallback callback,
                         std::string_view stagingSuffix = {},
                         const std::vector<std::string> &programs = {});

// Every file entry (folders left out) with its recorded size, in archive order.
bool listEntries(const std::filesystem::path &zipPath, std::vector<ZipEntry> *out,
                 std::string *error);

bool listEntryNames(const std::filesystem::path &zipPath, std::vector<std::string> *out,
                    std::string *error);

bool readEntryToString(const std::filesystem::path &zipPath, const std::string &entryName,
                       std::uint64_t maxBytes, std::string *out, std::string *error,
                       ZipFault *fault = nullptr);

// Writes one entry of an open archive to `destDir` / `name` (a checked relative name with '/'
// separators): folders created, an existing file truncated, the bytes flushed to disk, a
// partial file removed on failure. No link below `destDir` is followed, at any depth. Execute
// bits recorded in the entry's Unix mode are kept, never more than 0755.
bool extractEntryToFile(zip_t *archive, std::uint64_t index, std::uint64_t uncompressedSize,
                        std::string_view name, const std::filesystem::path &destDir,
                        std::string *error, ZipFault *fault = nullptr);

bool resolveEntryPath(const char *entryName, const std::filesystem::path &destDir,
                      std::string *relUtf8, std::filesystem::path *destPath, std::string *error);

bool matchesSkipList(std::string_view name, const std::vector<std::string> &skipList);

} // namespace updater

/*
 * Reads zip archives through libzip and writes their entries below a destination folder, telling
 * callers that ask whether a failure is the archive's or this machine's. A ZipReader holds the
 * open archive; extraction, listing and reading one entry each open their own, walk the entries by
 * index, and put file names and kinds through the same check before using them. Writing walks down
 * from the root folder descriptor by descriptor, and a failed write removes its file. Extraction
 * checks entries one at a time as it writes, while listing and reading check the whole archive
 * before giving anything back.
 */
#include "updater/package/ZipReader.h"

#include "updater/package/PackagePaths.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

namespace updater {

namespace {

constexpr std::size_t copyBlockBytes = 262144;
constexpr std::uint8_t dosDirectoryAttribute = 0x10;

bool setError(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Records both whose fault a failure is and its text, and returns false for the caller to pass on.
// The fault is written only on failure, so it means something only after a false return.
bool fail(ZipFault *fault, ZipFault kind, std::string *error, std::string message)
{
    if (fault)
        *fault = kind;
    return setError(error, std::move(message));
}

// Errors of the file system that say nothing about the zip's bytes.
bool isPlainIoError(int code)
{
    switch (code) {
    case EIO:
    case EACCES:
    case EPERM:
    case ENOMEM:
    case ENOBUFS:
    case ENFILE:
    case EMFILE:
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ETIMEDOUT:
        return true;
    // Any other code, EINVAL for example, is put down to offsets or sizes taken from the archive.
    default:
        return false;
    }
}

} // namespace

// Judged by what failed, not by the code libzip picks for bytes it could read: a local header
// sent past the end comes back as an invalid argument. Only memory, and a zip file the file
// system could not open or read, are this machine's.
ZipFault faultOfArchiveRead(const zip_error_t *error)
{
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_MEMORY:
        return ZipFault::Local;
    case ZIP_ER_ZLIB:
        // The system code is a zlib result only when the error type says so. Inflating can run out
        // of memory, which is not the archive's doing; corrupt data, reported as Z_DATA_ERROR,
        // stays with the archive.
        return zip_error_system_type(error) == ZIP_ET_ZLIB &&
                       zip_error_code_system(error) == Z_MEM_ERROR
                   ? ZipFault::Local
                   : ZipFault::Archive;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_CLOSE:
        return zip_error_system_type(error) == ZIP_ET_SYS &&
                       isPlainIoError(zip_error_code_system(error))
                   ? ZipFault::Local
                   : ZipFault::Archive;
    default:
        return ZipFault::Archive;
    }
}

namespace {

struct ZipFileCloser
{
    zip_file_t *file = nullptr;
    ~ZipFileCloser()
    {
        if (file)
            zip_fclose(file);
    }
};

std::string lastComponent(std::string_view name)
{
    const size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// write may take fewer bytes than asked: if 100000 of 262144 go out, the next round continues with
// the remaining 162144. After a false return an unknown part has been written, so the caller has
// to discard the file.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Checks an entry's name and kind: the name must be safe, and it must not be a link, which
// we would otherwise write out as a plain file holding the link's target.
bool checkEntry(const ZipEntryStat &stat, std::string *relUtf8, const std::filesystem::path &dest,
                std::filesystem::path *destPath, std::string *error)
{
    if (!resolveEntryPath(stat.rawName.c_str(), dest, relUtf8, destPath, error))
        return false;
    if (stat.isLink)
        return setError(error, "rejected link entry in zip: " + stat.rawName);
    return true;
}

} // namespace

bool ZipReader::open(const std::filesystem::path &path, std::string *error, ZipFault *fault)
{
    close();
    // The 'e' sets close-on-exec, so a program started by this process does not inherit the zip's
    // descriptor.
    file_ = std::fopen(path.c_str(), "rbe");
    if (!file_)
        return fail(fault, ZipFault::Local, error,
                    "cannot open zip (errno=" + std::to_string(errno) + ")");
    zip_error_t zipError;
    zip_error_init(&zipError);
    // From here the source owns the stream and closes it when it is freed.
    zip_source_t *source = zip_source_filep_create(file_, 0, -1, &zipError);
    if (!source) {
        std::string message = "cannot read zip archive: ";
        message += zip_error_strerror(&zipError);
        zip_error_fini(&zipError);
        std::fclose(file_);
        file_ = nullptr;
        return fail(fault, ZipFault::Local, error, message);
    }
    // Read-only and without the consistency check, so a duplicated name reaches our own rules.
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &zipError);
    // A failed open leaves the source with us. Freeing it closes the stream too, so file_ is only
    // cleared; an fclose here would close it twice. The message and the fault are taken from
    // zipError before it is finalized.
    if (!archive_) {
        std::string message = "cannot read zip archive: ";
        message += zip_error_strerror(&zipError);
        const ZipFault kind = faultOfArchiveRead(&zipError);
        zip_error_fini(&zipError);
        zip_source_free(source);
        file_ = nullptr;
        return fail(fault, kind, error, message);
    }
    zip_error_fini(&zipError);
    archiveOpen_ = true;
    return true;
}

void ZipReader::close()
{
    if (archive_)
        zip_discard(archive_); // frees the source, which closes the stream
    else if (file_)
        std::fclose(file_);
    archive_ = nullptr;
    file_ = nullptr;
    archiveOpen_ = false;
}

bool statZipEntry(zip_t *archive, std::uint64_t index, ZipEntryStat *out)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The raw flag asks libzip for the name's bytes as stored, without guessing an encoding; the
    // strict UTF-8 conversion in resolveEntryPath then decides. An entry without a recorded size
    // is refused because extraction and the size limit rely on it.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || !stat.name ||
        !(stat.valid & ZIP_STAT_SIZE))
        return false;
    *out = ZipEntryStat{};
    out->rawName = stat.name;
    out->uncompressedSize = stat.size;
    std::uint8_t system = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    // A directory is a name ending in '/' or an entry carrying the DOS directory attribute.
    out->isDirectory = out->rawName.ends_with('/') || (attributes & dosDirectoryAttribute) != 0;
    // Unix zips keep st_mode in the upper 16 bits of the attributes. 0100755 has type S_IFREG and
    // gives mode 0755; 0120777 has the symlink type and sets isLink, as devices, sockets and pipes
    // do too. A type of 0 means none was recorded and passes as a plain entry.
    if (system == ZIP_OPSYS_UNIX) {
        const std::uint32_t mode = attributes >> 16;
        const std::uint32_t type = mode & S_IFMT;
        out->unixMode = mode & 07777;
        out->isLink = type != 0 && type != S_IFREG && type != S_IFDIR;
    }
    return true;
}

// Both outputs are optional and are written only when every check has passed.
bool resolveEntryPath(const char *entryName, const std::filesystem::path &destDir,
                      std::string *relUtf8, std::filesystem::path *destPath, std::string *error)
{
    if (!entryName)
        return setError(error, "null zip entry filename");
    if (!isSafeRelativePath(entryName))
        return setError(error, std::string("rejected unsafe path in zip: ") + entryName);
    std::string name = entryName;
    // openParentFolder splits at '/' only, so backslashes are unified here for it to see each
    // component: "bin\App.dll" becomes "bin/App.dll".
    std::replace(name.begin(), name.end(), '\\', '/');
    std::filesystem::path converted;
    if (!utf8ToWidePath(name, &converted, error))
        return false;
    if (relUtf8)
        *relUtf8 = name;
    if (destPath)
        *destPath = destDir / converted;
    return true;
}

// An entry is skipped when a list item equals its whole path or just its file name, ignoring case.
// "config.json" thus skips Config.json in any folder, while "data/config.json" skips that one path
// only.
bool matchesSkipList(std::string_view name, const std::vector<std::string> &skipList)
{
    if (skipList.empty())
        return false;
    const std::string wholeKey = pathKey(name);
    const std::string lastKey = pathKey(lastComponent(name));
    return std::any_of(skipList.begin(), skipList.end(), [&](const std::string &skip) {
        const std::string key = pathKey(skip);
        return key == wholeKey || key == lastKey;
    });
}

namespace {

// A descriptor closed on destruction.
struct Descriptor
{
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    // Not copyable, since two owners would close the same number twice, and by then it could
    // belong to another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    void reset(int next = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = next;
    }
};

std::string errnoText(int code)
{
    return std::generic_category().message(code);
}

// Opens the folder that holds `relative` below `root`, creating missing folders on the way.
// Every folder below the root is opened without following links, so a link planted anywhere
// inside cannot lead a write out of the root. `leaf` gets the file's own name.
bool openParentFolder(const std::filesystem::path &root, std::string_view relative,
                      Descriptor *folder, std::string *leaf, int *errorCode)
{
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    folder->reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder->fd < 0) {
        *errorCode = errno;
        return false;
    }
    std::vector<std::string> parts;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        if (end > start)
            parts.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) {
        *errorCode = EINVAL;
        return false;
    }
    // All parts but the last are folders. Each is created and opened relative to its parent's
    // descriptor, so a folder renamed meanwhile does not redirect the walk. EEXIST is accepted
    // whatever lies there, because the open that follows refuses anything that is not a real
    // folder.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(folder->fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            *errorCode = errno;
            return false;
        }
        const int next =
            ::openat(folder->fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            *errorCode = errno;
            return false;
        }
        folder->reset(next);
    }
    *leaf = parts.back();
    return true;
}

// Copies the bytes of one entry into `fd`. Which step failed decides whose fault it is: opening,
// reading or inflating the entry is judged by faultOfArchiveRead, an entry whose bytes disagree
// with its recorded size is the package's, a failed write is this machine's.
ZipFault copyEntryData(zip_t *archive, std::uint64_t index, std::uint64_t uncompressedSize,
                       const std::string &label, int fd, std::string *failure)
{
    ZipFileCloser entry{zip_fopen_index(archive, index, 0)};
    if (!entry.file) {
        *failure = "failed to extract " + label + ": " + zip_strerror(archive);
        return faultOfArchiveRead(zip_get_error(archive));
    }
    std::vector<char> buffer(copyBlockBytes);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(entry.file, buffer.data(), buffer.size());
        if (n < 0) {
            *failure = "failed to extract " + label + ": " + zip_file_strerror(entry.file);
            return faultOfArchiveRead(zip_file_get_error(entry.file));
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        // An entry that inflates beyond its recorded size is refused before it can fill the disk.
        if (total > uncompressedSize) {
            *failure = "failed to extract " + label + ": data exceeds recorded size";
            return ZipFault::Archive;
        }
        if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
            *failure = "failed to write " + label;
            return ZipFault::Local;
        }
    }
    // Data that ends early, 900 bytes for a recorded 1000 say, would otherwise leave a truncated
    // file that looks complete.
    if (total != uncompressedSize) {
        *failure = "failed to extract " + label + ": data shorter than recorded size";
        return ZipFault::Archive;
    }
    return ZipFault::None;
}

// The mode a written entry gets: the execute bits its Unix mode records (never more than 0755),
// else a plain file; a program that must start is executable whatever the entry records.
std::uint32_t permissionsFor(zip_t *archive, std::uint64_t index, bool program)
{
    if (program)
        return 0755;
    std::uint8_t system = 0;
    std::uint32_t attributes = 0;
    // A Unix mode of 0700 contributes 0100 and gives 0744; 0777 gives 0755, and so does 04755,
    // since setuid is masked off. An entry from another system, or one whose attributes cannot be
    // read, gets 0644.
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX)
        return (0644 | ((attributes >> 16) & 0111)) & 0755;
    return 0644;
}

// Writes one entry either in place or, with a suffix, to a staging file in the same folder. The
// steps run in the order create, set mode, copy, flush, close, and the first failure decides the
// message and the fault; the file is then removed. Writing in place truncates the old content at
// once, so a failure after that leaves neither the old file nor the new one.
bool writeEntry(zip_t *archive, std::uint64_t index, std::uint64_t uncompressedSize,
                std::string_view name, const std::filesystem::path &destDir,
                std::string_view stagingSuffix, bool program, std::string *error, ZipFault *fault)
{
    const std::string label(name);
    Descriptor folder;
    std::string leaf;
    int code = 0;
    if (!openParentFolder(destDir, name, &folder, &leaf, &code))
        return fail(fault, ZipFault::Local, error,
                    "failed to create directory for " + label + ": " + errnoText(code));
    int openFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    if (!stagingSuffix.empty()) {
        // A fresh file beside the real one: whatever lies at the staging name goes first.
        leaf += stagingSuffix;
        ::unlinkat(folder.fd, leaf.c_str(), 0);
        // O_EXCL makes the open fail if something reappears at the name after the unlink, instead
        // of writing into it.
        openFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    }
    const std::uint32_t permissions = permissionsFor(archive, index, program);

    // Never follow a link planted at the destination.
    const int fd = ::openat(folder.fd, leaf.c_str(), openFlags, 0644);
    if (fd < 0)
        return fail(fault, ZipFault::Local, error,
                    "failed to open destination file for " + label +
                        " (errno=" + std::to_string(errno) + ")");
    std::string failure;
    ZipFault failureKind = ZipFault::None;
    // Set explicitly because the mode given to openat is narrowed by the umask and ignored for a
    // file that already exists.
    if (::fchmod(fd, permissions) != 0) {
        failure = "failed to write " + label;
        failureKind = ZipFault::Local;
    } else if (uncompressedSize > 0) {
        failureKind = copyEntryData(archive, index, uncompressedSize, label, fd, &failure);
    }
    // On disk before anyone relies on it: the old copy is deleted once the install commits.
    if (failureKind == ZipFault::None && ::fsync(fd) != 0) {
        failure = "failed to flush " + label;
        failureKind = ZipFault::Local;
    }
    // Some file systems report a delayed write error only at close. The call is made in either
    // case, but an earlier failure keeps its own message.
    if (::close(fd) != 0 && failureKind == ZipFault::None) {
        failure = "failed to close " + label;
        failureKind = ZipFault::Local;
    }
    if (failureKind != ZipFault::None) {
        ::unlinkat(folder.fd, leaf.c_str(), 0);
        return fail(fault, failureKind, error, failure);
    }
    return true;
}

} // namespace

// Writes in place and with no program override. The name is used as given: it must already have
// passed resolveEntryPath, and the size must be the one recorded for this index.
bool extractEntryToFile(zip_t *archive, std::uint64_t index, std::uint64_t uncompressedSize,
                        std::string_view name, const std::filesystem::path &destDir,
                        std::string *error, ZipFault *fault)
{
    return writeEntry(archive, index, uncompressedSize, name, destDir, {}, false, error, fault);
}

// Stops at the first failure. Entries written before it stay on disk and in result.extracted, so
// the caller can undo them; nothing is rolled back here.
ExtractResult extractAll(const std::filesystem::path &zipPath, const std::filesystem::path &destDir,
                         const std::vector<std::string> &skipList, ExtractCallback callback,
                         std::string_view stagingSuffix, const std::vector<std::string> &programs)
{
    ExtractResult result;
    ZipReader reader;
    if (!reader.open(zipPath, &result.error))
        return result;
    const zip_int64_t count = zip_get_num_entries(reader.archive(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        ZipEntryStat stat;
        if (!statZipEntry(reader.archive(), static_cast<std::uint64_t>(index), &stat)) {
            result.error = "cannot stat entry " + std::to_string(index);
            return result;
        }
        // Folders are not created from their own entries; they appear when a file needs them, so
        // an empty one is left out.
        if (stat.isDirectory)
            continue;
        std::string name;
        std::filesystem::path destPath;
        if (!checkEntry(stat, &name, destDir, &destPath, &result.error))
            return result;
        if (matchesSkipList(name, skipList)) {
            std::fprintf(stderr, "[updater] skip: %s\n", name.c_str());
            continue;
        }
        // Letter case counts here, unlike in the skip list: "App" in programs does not make "app"
        // executable.
        const bool program =
            std::any_of(programs.begin(), programs.end(), [&](const std::string &path) {
                return diskPathKey(path) == diskPathKey(name);
            });
        if (!writeEntry(reader.archive(), static_cast<std::uint64_t>(index), stat.uncompressedSize,
                        name, destDir, stagingSuffix, program, &result.error, nullptr))
            return result;
        // += joins the text without a separator, as writeEntry does with the file name: App.dll
        // with the suffix .new becomes App.dll.new. The callback thus gets the path actually
        // written, while extracted holds the final name.
        destPath += stagingSuffix;
        result.extracted.push_back(name);
        if (callback && !callback(ZipEntry{name, stat.uncompressedSize}, destPath)) {
            result.error = "callback aborted after " + name;
            return result;
        }
    }
    result.ok = true;
    result.error.clear();
    return result;
}

namespace {

struct FileEntry
{
    std::uint64_t index = 0;
    std::string name;
    std::uint64_t uncompressedSize = 0;
};

// Every file entry (folders skipped) with its checked name; false at the first bad entry.
bool collectFileEntries(zip_t *archive, std::vector<FileEntry> *entries, std::string *error)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // A negative count, libzip's error value, must not turn into a huge reserve.
    entries->reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t index = 0; index < count; ++index) {
        ZipEntryStat stat;
        if (!statZipEntry(archive, static_cast<std::uint64_t>(index), &stat))
            return setError(error, "cannot stat zip entry " + std::to_string(index));
        if (stat.isDirectory)
            continue;
        std::string name;
        if (!checkEntry(stat, &name, {}, nullptr, error))
            return false;
        entries->push_back(
            {static_cast<std::uint64_t>(index), std::move(name), stat.uncompressedSize});
    }
    return true;
}

} // namespace

bool listEntries(const std::filesystem::path &zipPath, std::vector<ZipEntry> *out,
                 std::string *error)
{
    if (!out)
        return setError(error, "null output path vector");
    out->clear();
    ZipReader reader;
    if (!reader.open(zipPath, error))
        return false;
    // Collected apart from out, so a bad entry late in the archive leaves out empty rather than
    // partly filled.
    std::vector<FileEntry> entries;
    if (!collectFileEntries(reader.archive(), &entries, error))
        return false;
    out->reserve(entries.size());
    for (FileEntry &entry : entries)
        out->push_back({std::move(entry.name), entry.uncompressedSize});
    return true;
}

bool listEntryNames(const std::filesystem::path &zipPath, std::vector<std::string> *out,
                    std::string *error)
{
    if (!out)
        return setError(error, "null output path vector");
    std::vector<ZipEntry> entries;
    if (!listEntries(zipPath, &entries, error)) {
        out->clear();
        return false;
    }
    out->clear();
    out->reserve(entries.size());
    for (ZipEntry &entry : entries)
        out->push_back(std::move(entry.name));
    return true;
}

// Finds one entry by its pathKey and returns its content, bounded by maxBytes. File entries are
// all checked first, so a single unsafe name or link elsewhere in the archive refuses the read. On
// failure out is left empty.
bool readEntryToString(const std::filesystem::path &zipPath, const std::string &entryName,
                       std::uint64_t maxBytes, std::string *out, std::string *error,
                       ZipFault *fault)
{
    if (!out)
        return fail(fault, ZipFault::Local, error, "null output buffer");
    out->clear();
    ZipReader reader;
    if (!reader.open(zipPath, error, fault))
        return false;
    const std::string wanted = pathKey(entryName);
    std::vector<FileEntry> entries;
    if (!collectFileEntries(reader.archive(), &entries, error)) {
        if (fault)
            *fault = ZipFault::Archive; // an unsafe name or a link
        return false;
    }
    // All matches are gathered, not just the first: Manifest.json and manifest.json share one key,
    // and picking either would depend on their order.
    std::vector<std::uint64_t> matches;
    for (const FileEntry &entry : entries) {
        if (pathKey(entry.name) == wanted)
            matches.push_back(entry.index);
    }
    if (matches.empty())
        return fail(fault, ZipFault::Archive, error, entryName + " not found in zip");
    if (matches.size() > 1)
        return fail(fault, ZipFault::Archive, error, "duplicate " + entryName + " in zip");
    ZipEntryStat stat;
    if (!statZipEntry(reader.archive(), matches.front(), &stat))
        return fail(fault, ZipFault::Archive, error, "cannot stat " + entryName + " in zip");
    // An empty entry is refused too. The bound is applied before the reserve below, which would
    // otherwise allocate whatever size the archive claims.
    if (stat.uncompressedSize < 1 || stat.uncompressedSize > maxBytes)
        return fail(fault, ZipFault::Archive, error, entryName + " has invalid size");

    out->reserve(static_cast<size_t>(stat.uncompressedSize));
    ZipFileCloser entry{zip_fopen_index(reader.archive(), matches.front(), 0)};
    if (!entry.file)
        return fail(fault, faultOfArchiveRead(zip_get_error(reader.archive())), error,
                    "failed to extract " + entryName + ": " + zip_strerror(reader.archive()));
    std::vector<char> buffer(copyBlockBytes);
    for (;;) {
        const zip_int64_t n = zip_fread(entry.file, buffer.data(), buffer.size());
        if (n < 0) {
            std::string message =
                "failed to extract " + entryName + ": " + zip_file_strerror(entry.file);
            out->clear();
            return fail(fault, faultOfArchiveRead(zip_file_get_error(entry.file)), error, message);
        }
        if (n == 0)
            break;
        // The recorded size passed the limit, but the inflated data may not agree with it. With
        // maxBytes at 300000, a total of 262144 passes, and a further 50000 bytes, making 312144,
        // are refused before they are appended.
        if (out->size() + static_cast<std::uint64_t>(n) > maxBytes) {
            out->clear();
            return fail(fault, ZipFault::Archive, error,
                        entryName + " exceeds maximum allowed size");
        }
        out->append(buffer.data(), static_cast<size_t>(n));
    }
    return true;
}

} // namespace updater

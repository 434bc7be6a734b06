/*
 * Builds small zip archives in a temporary folder and checks how the reader treats hostile,
 * damaged and ordinary ones. An archive goes to one path and is unpacked to a second, and the
 * checks then compare the exact error text, the list of extracted names and what is really on
 * disk. The same archive may also go to the two readers that write no files, one listing names and
 * one reading a single entry into a string. A separate table test needs no archive and checks how
 * libzip error codes are sorted into local and archive faults.
 */
#include "UpdaterTestSupport.h"
#include "updater/package/ZipReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

using namespace updater;
using test::ZipItem;

namespace {

// Makes a regular entry with no Unix mode recorded. The one-byte default data matters because
// reading an empty entry into a string is refused.
ZipItem file(const std::string &name, const std::string &data = "x")
{
    return ZipItem{name, data, std::nullopt, false};
}

// Members are built in declaration order, so dir must stay first: zip and out are paths below it.
// Nothing creates out here, so a test that needs something in it beforehand makes the folder
// itself.
struct ZipReaderTest : ::testing::Test
{
    test::TempDir dir;
    std::filesystem::path zip = dir / "p.zip";
    std::filesystem::path out = dir / "out";
};

} // namespace

TEST_F(ZipReaderTest, UnsafeNamesFailEveryReaderWhereverTheyStand)
{
    const std::string unsafeNames[] = {"..\\evil.dll", "/abs.dll",    "C:x.dll",  "a/./b",
                                       "a\\",          "../../etc/x", "x/../../y"};
    for (const std::string &bad : unsafeNames) {
        for (int position = 0; position < 3; ++position) {
            std::vector<ZipItem> items = {file("first.dll"), file("manifest.json"),
                                          file("last.dll")};
            // Position 0 puts the bad name first, 1 puts it before manifest.json and 2 after it.
            // last.dll follows the bad name in each round, so it must never be written.
            items.insert(items.begin() + position, file(bad));
            test::writeZip(zip, items);
            // Files from the previous round would otherwise still be there and spoil the last.dll
            // check.
            std::filesystem::remove_all(out);
            const ExtractResult result = extractAll(zip, out, {}, nullptr);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.error, "rejected unsafe path in zip: " + bad);
            // Entries before the bad one were written, none after it.
            EXPECT_EQ(result.extracted.size(), static_cast<size_t>(position)) << bad;
            EXPECT_FALSE(std::filesystem::exists(out / "last.dll") && position < 3) << bad;
            std::vector<std::string> names;
            std::string error;
            EXPECT_FALSE(listEntryNames(zip, &names, &error));
            EXPECT_EQ(error, "rejected unsafe path in zip: " + bad);
            std::string text;
            // At position 2 manifest.json stands before the bad name and the read must still fail,
            // so a match cannot be returned until the remaining names have been checked.
            EXPECT_FALSE(readEntryToString(zip, "manifest.json", 100, &text, &error));
            EXPECT_EQ(error, "rejected unsafe path in zip: " + bad);
            EXPECT_TRUE(text.empty());
        }
    }
    // Nothing escaped the destination.
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.dll"));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil.dll"));
}

TEST_F(ZipReaderTest, NamesMustBeUtf8)
{
    // The byte 0xFF never occurs in valid UTF-8. The dot after it is no hex digit, so it ends the
    // escape.
    test::writeZip(zip, {file("ok.dll"), file("bad\xFF.dll")});
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "path is not valid UTF-8");
    EXPECT_EQ(result.extracted, (std::vector<std::string>{"ok.dll"}));
}

TEST_F(ZipReaderTest, ExtractsNestedBackslashNamesAndSkipsDirectories)
{
    test::writeZip(zip, {ZipItem{"bin/", "", std::nullopt, true}, file("bin\\tools\\a.dll", "AAA"),
                         file("empty.txt", "")});
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    // Names are reported with forward slashes even when the archive used backslashes, and the
    // entry for bin/ itself is not listed.
    EXPECT_EQ(result.extracted, (std::vector<std::string>{"bin/tools/a.dll", "empty.txt"}));
    EXPECT_EQ(test::readFile(out / "bin/tools/a.dll"), "AAA");
    EXPECT_TRUE(std::filesystem::exists(out / "empty.txt"));
    EXPECT_EQ(std::filesystem::file_size(out / "empty.txt"), 0u);
    std::string text, error;
    // An empty entry is fine to extract but counts as an invalid size when read into a string.
    EXPECT_FALSE(readEntryToString(zip, "empty.txt", 100, &text, &error));
    EXPECT_EQ(error, "empty.txt has invalid size");
}

TEST_F(ZipReaderTest, ReadEntryFindsOneByKeyWithinSizeLimit)
{
    test::writeZip(zip, {file("Manifest.json", "12345"), file("other", "o")});
    std::string text, error;
    // The lookup ignores case, and the limit is inclusive: five bytes pass with a limit of 5 and
    // fail below with 4.
    EXPECT_TRUE(readEntryToString(zip, "manifest.json", 5, &text, &error)) << error;
    EXPECT_EQ(text, "12345");
    EXPECT_FALSE(readEntryToString(zip, "manifest.json", 4, &text, &error));
    EXPECT_EQ(error, "manifest.json has invalid size");
    // text still held 12345 from the successful read, so this shows that a failure clears it.
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(readEntryToString(zip, "missing.json", 4, &text, &error));
    EXPECT_EQ(error, "missing.json not found in zip");

    // Two names that differ only in case share one key, so the lookup reports a duplicate instead
    // of picking either.
    test::writeZip(zip, {file("Manifest.json"), file("manifest.json")});
    EXPECT_FALSE(readEntryToString(zip, "manifest.json", 100, &text, &error));
    EXPECT_EQ(error, "duplicate manifest.json in zip");

    test::writeZip(zip, {});
    EXPECT_FALSE(readEntryToString(zip, "manifest.json", 100, &text, &error));
    EXPECT_EQ(error, "manifest.json not found in zip");
    // The old element proves that listing replaces the contents of the vector and does not append
    // to them.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(listEntryNames(zip, &names, &error));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(extractAll(zip, out, {}, nullptr).ok);
}

TEST_F(ZipReaderTest, SkipListMatchesBareNamesAnywhereAndPathsExactly)
{
    test::writeZip(zip, {file("updater"), file("tools/Updater"), file("keep.dll")});
    // A skip name without a folder matches the last part of a path at any depth, ignoring case, so
    // both updater and tools/Updater are left out. Skipping is not a failure.
    ExtractResult result = extractAll(zip, out, {"UPDATER"}, nullptr);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.extracted, (std::vector<std::string>{"keep.dll"}));
    std::filesystem::remove_all(out);
    // With a folder in the skip name the whole path must match, after slashes and case are evened
    // out. Only tools/Updater is dropped and the top-level updater is extracted.
    result = extractAll(zip, out, {"tools\\updater"}, nullptr);
    EXPECT_EQ(result.extracted, (std::vector<std::string>{"updater", "keep.dll"}));
}

TEST_F(ZipReaderTest, CallbackAbortLeavesWrittenFilesListed)
{
    test::writeZip(zip, {file("a"), file("b"), file("c")});
    int calls = 0;
    const ExtractResult result =
        extractAll(zip, out, {}, [&](const ZipEntry &entry, const std::filesystem::path &path) {
            EXPECT_TRUE(std::filesystem::exists(path)) << entry.name;
            // The first call gives 1 < 2 and extraction goes on. The second gives 2 < 2, which is
            // false, so it stops after b, whose file is already written and stays listed.
            return ++calls < 2;
        });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "callback aborted after b");
    EXPECT_EQ(result.extracted, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(std::filesystem::exists(out / "b"));
    EXPECT_FALSE(std::filesystem::exists(out / "c"));
}

TEST_F(ZipReaderTest, BrokenArchivesAreRefused)
{
    std::string error;
    std::vector<std::string> names;
    EXPECT_FALSE(listEntryNames(dir / "missing.zip", &names, &error));
    EXPECT_EQ(error, "cannot open zip (errno=2)");

    test::writeZip(zip, {file("a", std::string(5000, 'a')), file("b", "bbb")});
    const std::string bytes = test::readFile(zip);
    // A zip ends with the record that locates its central directory, so keeping only the first
    // half loses it.
    test::writeFile(zip, bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(listEntryNames(zip, &names, &error));
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(error.rfind("cannot read zip archive: ", 0), 0u) << error;
    EXPECT_FALSE(extractAll(zip, out, {}, nullptr).ok);
}

TEST_F(ZipReaderTest, CorruptedDataIsNotLeftOnDisk)
{
    const std::string data(100000, 'z');
    test::writeZip(zip, {file("a.bin", data)});
    std::string bytes = test::readFile(zip);
    // Flip a byte in the compressed data (right after the 30-byte local header and the name).
    bytes[30 + 5 + 10] ^= 0x55;
    test::writeFile(zip, bytes);
    // The directory is intact, so the damage shows only while the data is being unpacked. The
    // output file must therefore be gone after the failure.
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("failed to extract a.bin: ", 0), 0u) << result.error;
    EXPECT_FALSE(std::filesystem::exists(out / "a.bin"));
}

TEST_F(ZipReaderTest, LinksAreRefusedAndExecuteBitsKeptWithinLimits)
{
    // Mode 0120777 is the symbolic link type 0120000 plus permissions 0777, and the entry's data
    // is the link target.
    test::writeZip(zip, {ZipItem{"link", "/etc/passwd", 0120777, false}});
    ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "rejected link entry in zip: link");
    EXPECT_FALSE(std::filesystem::exists(out / "link"));

    // Mode 0106777 is a regular file (0100000) with setuid and setgid (06000) and 0777.
    test::writeZip(zip, {ZipItem{"app", "x", 0100755, false}, ZipItem{"wide", "x", 0106777, false},
                         ZipItem{"plain", "x", 0100600, false}, file("dos")});
    result = extractAll(zip, out, {}, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    auto modeOf = [&](const char *name) {
        struct stat info
        {};
        ::stat((out / name).c_str(), &info);
        // The mask keeps setuid, setgid and sticky beside the permissions, so a leaked setuid bit
        // would show up in the comparison.
        return info.st_mode & 07777;
    };
    EXPECT_EQ(modeOf("app"), 0755u);
    EXPECT_EQ(modeOf("wide"), 0755u); // no setuid, no write for others
    // Without an execute bit the result is 0644, even where the archive asked for the narrower
    // 0600.
    EXPECT_EQ(modeOf("plain"), 0644u);
    EXPECT_EQ(modeOf("dos"), 0644u);
}

TEST_F(ZipReaderTest, NeverWritesThroughALinkAtTheDestination)
{
    std::filesystem::create_directories(out);
    test::writeFile(dir / "outside", "keep");
    std::filesystem::create_symlink(dir / "outside", out / "a.dll");
    test::writeZip(zip, {file("a.dll", "evil")});
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    // Following the link would have replaced this text with evil.
    EXPECT_EQ(test::readFile(dir / "outside"), "keep");
}

TEST_F(ZipReaderTest, EntryLargerThanItsRecordedSizeIsCutOff)
{
    test::writeZip(zip, {file("bomb.bin", std::string(200000, 'b'))});
    std::string bytes = test::readFile(zip);
    // Record a far smaller uncompressed size in the central directory.
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size is four little-endian bytes at offset 24 of a central header, so this
    // records 16 for 200000 bytes of data. The explicit length 4 is needed because the literal
    // contains zero bytes.
    bytes.replace(central + 24, 4, std::string("\x10\x00\x00\x00", 4));
    test::writeFile(zip, bytes);
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "failed to extract bomb.bin: data exceeds recorded size");
    EXPECT_FALSE(std::filesystem::exists(out / "bomb.bin"));
}

TEST_F(ZipReaderTest, NeverWritesThroughALinkedFolderAtAnyDepth)
{
    std::filesystem::create_directories(out / "sub");
    std::filesystem::create_directories(dir / "outside");
    // sub is a real folder and only inner is a link, so checking just the first path component
    // would miss it.
    std::filesystem::create_directory_symlink(dir / "outside", out / "sub/inner");
    test::writeZip(zip, {file("sub/inner/x.dll", "evil"), file("sub/inner/new/y.dll", "evil")});
    const ExtractResult result = extractAll(zip, out, {}, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("failed to create directory for sub/inner/x.dll: ", 0), 0u)
        << result.error;
    // Creating the folder new through the link would count as an escape too, not only writing a
    // file.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

// A read of the archive fails for the package's bytes, whatever code libzip picks for them; only
// memory and a zip file that the file system could not open or read are this machine's.
TEST(ZipReadFault, OnlyMemoryAndPlainIoErrorsAreLocal)
{
    const struct
    {
        const char *what;
        int zipCode;
        // The meaning depends on zipCode: an errno value for open, read and seek errors, a zlib
        // code for ZIP_ER_ZLIB. Seek and zlib errors appear under both faults, so zipCode alone
        // cannot decide.
        int systemCode;
        ZipFault fault;
    } cases[] = {
        {"out of memory", ZIP_ER_MEMORY, 0, ZipFault::Local},
        {"zlib out of memory", ZIP_ER_ZLIB, Z_MEM_ERROR, ZipFault::Local},
        {"the disk fails a read", ZIP_ER_READ, EIO, ZipFault::Local},
        {"no right to open", ZIP_ER_OPEN, EACCES, ZipFault::Local},
        {"too many open files", ZIP_ER_OPEN, EMFILE, ZipFault::Local},
        {"a seek the disk fails", ZIP_ER_SEEK, EIO, ZipFault::Local},
        {"a local header past the end", ZIP_ER_INVAL, 0, ZipFault::Archive},
        {"a seek to a bad offset", ZIP_ER_SEEK, EINVAL, ZipFault::Archive},
        {"an offset too large", ZIP_ER_SEEK, EOVERFLOW, ZipFault::Archive},
        {"a damaged stream", ZIP_ER_ZLIB, Z_DATA_ERROR, ZipFault::Archive},
        {"a CRC error", ZIP_ER_CRC, 0, ZipFault::Archive},
        {"an early end", ZIP_ER_EOF, 0, ZipFault::Archive},
        {"libzip's own trouble", ZIP_ER_INTERNAL, 0, ZipFault::Archive},
    };
    for (const auto &c : cases) {
        zip_error_t error;
        zip_error_init(&error);
        zip_error_set(&error, c.zipCode, c.systemCode);
        // EXPECT lets the loop continue after a mismatch, so the error is still released and the
        // remaining rows run.
        EXPECT_EQ(faultOfArchiveRead(&error), c.fault) << c.what;
        zip_error_fini(&error);
    }
}

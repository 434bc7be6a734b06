/*
 * Pins down what a release manifest may contain, from path spelling through JSON syntax to the
 * parsed entries. Small builders assemble manifest text around one placeholder digest, and
 * rejected manifests go through parseManifest to be compared by their full error text, so
 * rewording a message or shifting an offset breaks a case here. The path helpers are called
 * directly, and the nesting and escape tests drive JsonParser without a manifest around it. Only
 * the size limit test reads a manifest from disk.
 */
#include "UpdaterTestSupport.h"
#include "updater/package/Json.h"
#include "updater/package/Manifest.h"
#include "updater/package/PackagePaths.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace updater;

namespace {

// Well-formed as hex for 32 bytes, which is all these tests need; no file is hashed against it.
const std::string digest64(64, 'a');

// Both arguments are pasted in without JSON escaping. A backslash must therefore be doubled in the
// JSON itself: the literal "Bin\\\\App.dll" puts Bin\\App.dll in the text, which decodes to
// Bin\App.dll. An extra field has to bring its own leading comma.
std::string entry(const std::string &path, const std::string &extra = "")
{
    return "{\"path\":\"" + path + "\",\"sha256\":\"" + digest64 + "\"" + extra + "}";
}

std::string manifestOf(const std::string &entries)
{
    return "{\"files\":[" + entries + "]}";
}

// The expectation is not fatal: a text that parses by mistake is reported here, and the caller's
// comparison of the error still runs.
std::string parseError(const std::string &text)
{
    ManifestData data;
    std::string error;
    EXPECT_FALSE(parseManifest(text, &data, &error)) << text;
    return error;
}

} // namespace

// Both slashes count as separators on every platform. An empty segment in the middle passes
// (a//b), but one at the start or end does not. Two dots are refused even inside a name (a..b),
// and so are a lone dot segment, a colon and a control character.
TEST(PackagePaths, SafeRelativePathRules)
{
    const struct
    {
        std::string path;
        bool safe;
    } cases[] = {
        {"a/b.dll", true}, {"a//b", true},   {"bin\\x.dll", true}, {"\xD0\xBF.txt", true},
        {"", false},       {"a..b", false},  {"../x", false},      {"./a", false},
        {"a/.", false},    {".", false},     {"\\a", false},       {"/abs.dll", false},
        {"a/", false},     {"a\\", false},   {"C:/x", false},      {"C:x.dll", false},
        {"a\tb", false},   {"a/./b", false}, {"..\\evil", false},  {"a\\.\\b", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isSafeRelativePath(c.path), c.safe) << c.path;
}

// Keys decide whether two spellings mean the same file, so they accept input that
// isSafeRelativePath refuses, such as A/./B//c. A path with no real segment becomes "." rather
// than an empty key.
TEST(PackagePaths, KeysFoldCaseAndSeparators)
{
    EXPECT_EQ(pathKey("A/./B//c"), "a/b/c");
    EXPECT_EQ(pathKey("x\\y"), "x/y");
    EXPECT_EQ(pathKey(""), ".");
    EXPECT_EQ(pathKey("./."), ".");
    // Folding has to work on code points, not bytes: the second Cyrillic letter goes from D0 A0 to
    // D1 80, so even its lead byte changes.
    EXPECT_EQ(pathKey("Bin/\xD0\x9F\xD0\xA0\xD0\x98.DLL"), "bin/\xD0\xBF\xD1\x80\xD0\xB8.dll");
    // Unlike pathKey, this cleans up the separators but keeps the case here.
    EXPECT_EQ(diskPathKey("Bin//App.dll"), "Bin/App.dll");
    EXPECT_EQ(toLowerInvariant("\xFF\xFEZ"), "\xFF\xFEZ"); // not UTF-8: unchanged
}

TEST(PackagePaths, Utf8ToPathIsStrict)
{
    std::filesystem::path out;
    std::string error;
    EXPECT_TRUE(utf8ToWidePath("", &out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(utf8ToWidePath("bin/\xD0\xBF.dll", &out, &error));
    EXPECT_EQ(out, std::filesystem::path("bin/\xD0\xBF.dll"));
    // In order: an overlong form of '/', an encoded surrogate (U+D800), a three-byte sequence cut
    // after two bytes, and a five-byte form that UTF-8 does not allow.
    for (const std::string bad :
         {"\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82", "\xF8\x88\x80\x80\x80"}) {
        EXPECT_FALSE(utf8ToWidePath(bad, &out, &error));
        EXPECT_EQ(error, "path is not valid UTF-8");
    }
    EXPECT_FALSE(utf8ToWidePath("x", nullptr, &error));
}

// Offsets are zero-based byte positions in the whole text, with a byte order mark counted: a text
// of just the mark fails at 3. In the trailing character case the manifest takes 100 bytes and the
// space is byte 100, so x is at 101. A bad hex digit is reported at the first digit of its escape,
// but a surrogate error just after the escape's last digit. Empty text is refused for its size,
// before any JSON error can arise.
TEST(JsonReader, ErrorsNameTheOffendingOffset)
{
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"\xEF\xBB\xBF", "invalid manifest.json: unexpected end of JSON input at offset 3"},
        {"[1]", "invalid manifest.json: root must be a JSON object"},
        {"{\"files\":[]}", "manifest.json has empty \"files\" array"},
        {"{\"files\":{}}", "manifest.json missing \"files\" array"},
        {"{\"files\":[" + entry("a") + "]} x",
         "invalid manifest.json: unexpected trailing characters in JSON at offset 101"},
        {"{\"a\":1,}", "invalid manifest.json: expected '\"' at offset 7"},
        {"{\"a\" 1}", "invalid manifest.json: expected ':' after JSON object key at offset 5"},
        {"{\"a\":[1 2]}", "invalid manifest.json: expected ',' or ']' in JSON array at offset 8"},
        {"{\"a\":1 \"b\"}",
         "invalid manifest.json: expected ',' or '}' in JSON object at offset 7"},
        {"{\"a\":[1,2", "invalid manifest.json: unterminated JSON array at offset 9"},
        {"{\"a\":1", "invalid manifest.json: unterminated JSON object at offset 6"},
        {"{\"a\":\"xy", "invalid manifest.json: unterminated JSON string at offset 8"},
        {"{\"a\":nul}", "invalid manifest.json: invalid JSON null literal at offset 5"},
        {"{\"a\":tru}", "invalid manifest.json: invalid JSON boolean literal at offset 5"},
        {"{\"a\":x}", "invalid manifest.json: unexpected token in JSON at offset 5"},
        {"{\"a\":\"\t\"}",
         "invalid manifest.json: unescaped control character in JSON string at offset 6"},
        {"{\"a\":\"\\",
         "invalid manifest.json: unterminated escape sequence in JSON string at offset 7"},
        {"{\"a\":\"\\q\"}",
         "invalid manifest.json: invalid escape sequence in JSON string at offset 8"},
        {"{\"a\":\"\\u12",
         "invalid manifest.json: truncated unicode escape in JSON string at offset 8"},
        {"{\"a\":\"\\u12G4\"}",
         "invalid manifest.json: invalid hex digit in JSON unicode escape at offset 8"},
        {"{\"a\":\"\\uDE00\"}",
         "invalid manifest.json: unexpected low surrogate in JSON string at offset 12"},
        {"{\"a\":\"\\uD83D\"}",
         "invalid manifest.json: unpaired high surrogate in JSON string at offset 12"},
        {"{\"a\":\"\\uD83D\\u0041\"}",
         "invalid manifest.json: invalid low surrogate in JSON string at offset 18"},
        {"{\"a\":-}", "invalid manifest.json: invalid JSON number at offset 6"},
        {"{\"a\":01}", "invalid manifest.json: leading zero in JSON number at offset 6"},
        {"{\"a\":1.}", "invalid manifest.json: invalid fraction in JSON number at offset 7"},
        {"{\"a\":1e+}", "invalid manifest.json: invalid exponent in JSON number at offset 8"},
        {"", "manifest.json has invalid size"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

// 64 nested arrays are accepted whether the innermost is empty or holds a number; one more is
// refused. Offset 65 lies just past the 65 opening brackets, so parsing stops on the way in,
// before any closing bracket is read.
TEST(JsonReader, NestingLimitCountsTheRoot)
{
    auto nested = [](int depth, const std::string &inner) {
        return std::string(static_cast<size_t>(depth), '[') + inner +
               std::string(static_cast<size_t>(depth), ']');
    };
    std::string error;
    JsonValue value;
    EXPECT_TRUE(JsonParser(nested(64, "1")).parseValue(&value, 0, &error)) << error;
    EXPECT_TRUE(JsonParser(nested(64, "")).parseValue(&value, 0, &error)) << error;
    EXPECT_FALSE(JsonParser(nested(65, "1")).parseValue(&value, 0, &error));
    EXPECT_EQ(error, "JSON nesting depth limit exceeded at offset 65");
}

TEST(JsonReader, SurrogatePairsAndEscapesDecode)
{
    JsonValue value;
    std::string error;
    ASSERT_TRUE(JsonParser("\"\\uD83D\\uDE00\\u00e9\\u0000\\n\"").parseValue(&value, 0, &error));
    // The pair D83D DE00 joins into U+1F600, four bytes in UTF-8; with two for U+00E9, one NUL and
    // one newline that makes 8. The length is passed because the NUL would otherwise end the
    // expected string early.
    EXPECT_EQ(value.text, std::string("\xF0\x9F\x98\x80\xC3\xA9\0\n", 8));
}

// Each case breaks one rule. The manifest may not list itself in any letter case, and duplicates
// are found after folding, so Bin\App.dll and bin/app.dll collide. The digest needs exactly 64 hex
// digits: 63, 65 or a trailing space all fail, as nothing is trimmed.
TEST(Manifest, EntryRules)
{
    const struct
    {
        std::string entries;
        std::string error;
    } cases[] = {
        {"1", "invalid non-object entry in manifest.json"},
        {"{\"path\":\"a\"}", "manifest.json entry missing string path or sha256"},
        {"{\"path\":1,\"sha256\":\"" + digest64 + "\"}",
         "manifest.json entry missing string path or sha256"},
        {entry("../a"), "rejected unsafe path in manifest: ../a"},
        {entry("MANIFEST.JSON"), "invalid manifest path: MANIFEST.JSON"},
        {entry("Bin\\\\App.dll") + "," + entry("bin/app.dll"),
         "duplicate path in manifest.json: bin/app.dll"},
        {"{\"path\":\"a\",\"sha256\":\"" + std::string(63, 'a') + "\"}",
         "invalid sha256 in manifest.json for a"},
        {"{\"path\":\"a\",\"sha256\":\"" + std::string(65, 'a') + "\"}",
         "invalid sha256 in manifest.json for a"},
        {"{\"path\":\"a\",\"sha256\":\"" + digest64 + " \"}",
         "invalid sha256 in manifest.json for a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseError(manifestOf(c.entries)), c.error) << c.entries;
}

TEST(Manifest, ReadsEntriesSizesAndOptionalFields)
{
    const std::string upper(64, 'F');
    // Only the first size is usable. The others are negative, fractional, in exponent form (1e3,
    // though it equals 1000), 2^64 (one more than 64 unsigned bits hold) and a string. Each such
    // entry is kept without a size instead of failing the manifest, just as the numeric channel is
    // read as empty.
    const std::string text =
        "\xEF\xBB\xBF {\"version\":\"2.1\",\"channel\":5,\"extra\":{},\"files\":[" +
        entry("Bin\\\\App.dll", ",\"size\":123") + "," + entry("a", ",\"size\":-1") + "," +
        entry("b", ",\"size\":1.5") + "," + entry("c", ",\"size\":1e3") + "," +
        entry("d", ",\"size\":18446744073709551616") + "," + entry("e", ",\"size\":\"123\"") + "," +
        "{\"path\":\"f\",\"path\":\"g\",\"sha256\":\"" + upper + "\"}]}";
    ManifestData data;
    data.version = "untouched";
    std::string error;
    ASSERT_TRUE(parseManifest(text, &data, &error)) << error;
    EXPECT_EQ(data.version, "2.1");
    EXPECT_EQ(data.channel, "");
    ASSERT_EQ(data.files.size(), 7u);
    EXPECT_EQ(data.files[0].path, "Bin/App.dll");
    EXPECT_EQ(data.files[0].key, "bin/app.dll");
    EXPECT_EQ(data.files[0].size, 123u);
    EXPECT_TRUE(data.files[0].hasSize);
    for (size_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(data.files[i].size, 0u) << i;
        EXPECT_FALSE(data.files[i].hasSize) << i;
    }
    EXPECT_EQ(data.files[6].path, "g"); // a repeated key keeps its last value
    EXPECT_EQ(data.files[6].sha256[0], 0xFF);

    // The version "x" comes before the bad entry, yet the old value survives: a failed parse
    // leaves the caller's data as it was.
    ManifestData kept;
    kept.version = "old";
    EXPECT_FALSE(parseManifest("{\"version\":\"x\",\"files\":[1]}", &kept, &error));
    EXPECT_EQ(kept.version, "old");
}

// Fills the file to exactly maxManifestBytes with trailing spaces, which JSON permits, so the size
// alone decides. That file must load, and a single byte more must not.
TEST(Manifest, FileSizeLimit)
{
    test::TempDir dir;
    const std::filesystem::path path = dir / "manifest.json";
    {
        const std::string body = manifestOf(entry("a"));
        std::ofstream out(path, std::ios::binary);
        out << body;
        const std::string padding(1 << 20, ' ');
        // The subtraction is unsigned, so the body must not exceed the limit; it is 100 bytes
        // here. Writing in 1 MiB pieces avoids one buffer as large as the whole file.
        for (size_t left = maxManifestBytes - body.size(); left > 0;) {
            const size_t n = std::min(left, padding.size());
            out.write(padding.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    ManifestData data;
    std::string error;
    EXPECT_TRUE(readManifestFile(path, &data, &error)) << error;
    // The temporary stream closes at the end of this statement, so the extra byte is on disk
    // before the next read.
    std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
    EXPECT_FALSE(readManifestFile(path, &data, &error));
    EXPECT_EQ(error, "manifest file exceeds max allowed size");
    EXPECT_FALSE(readManifestFile(dir / "missing.json", &data, &error));
    EXPECT_EQ(error, "cannot open manifest file (errno=2)");
}

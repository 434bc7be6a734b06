/*
 * Turns manifest.json into a checked list of files. readManifestFile loads the text under a size
 * limit and passes it to parseManifest, which has JsonParser build a tree and then copies the
 * wanted members into a ManifestData. Each entry's path is normalised and tested before its key is
 * formed, and the key serves to find duplicates. One bad entry refuses the whole manifest, so a
 * caller does not get a partial list.
 */
#include "updater/package/Manifest.h"

#include "updater/package/Json.h"
#include "updater/package/PackagePaths.h"
#include "updater/package/ReleaseCrypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_set>

namespace updater {

namespace {

bool setError(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// The pointer leads into the object's own map, so it is good only while that tree lives; null
// means the key is absent.
const JsonValue *member(const JsonValue &object, const char *key)
{
    const auto found = object.members.find(key);
    return found == object.members.end() ? nullptr : &found->second;
}

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

bool parseManifest(std::string_view text, ManifestData *out, std::string *error)
{
    if (!out)
        return setError(error, "null ManifestData output");
    if (text.empty() || text.size() > maxManifestBytes)
        return setError(error, "manifest.json has invalid size");

    // Skips a UTF-8 byte order mark. The parser still gets the whole text and a start position, so
    // error offsets match the bytes of the file.
    size_t start = 0;
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        start = 3;
    JsonParser parser(text, start);
    parser.skipWhitespace();
    JsonValue root;
    std::string readerError;
    if (!parser.parseValue(&root, 0, &readerError))
        return setError(error, "invalid manifest.json: " + readerError);
    // parseValue stops behind the root value; without this check "{} x" would pass as an empty
    // object.
    parser.skipWhitespace();
    if (!parser.atEnd())
        return setError(error,
                        "invalid manifest.json: unexpected trailing characters in JSON at offset " +
                            std::to_string(parser.position()));
    if (root.type != JsonValue::Object)
        return setError(error, "invalid manifest.json: root must be a JSON object");

    // Version and channel are optional: when absent or not a string they stay empty and the
    // manifest is still accepted.
    ManifestData parsed;
    if (const JsonValue *version = member(root, "version");
        version && version->type == JsonValue::String)
        parsed.version = version->text;
    if (const JsonValue *channel = member(root, "channel");
        channel && channel->type == JsonValue::String)
        parsed.channel = channel->text;

    const JsonValue *files = member(root, "files");
    if (!files || files->type != JsonValue::Array)
        return setError(error, "manifest.json missing \"files\" array");
    if (files->items.empty())
        return setError(error, "manifest.json has empty \"files\" array");

    // Holds lower-cased keys, so "App.dll" and "app.DLL" count as the same file and the second one
    // refuses the manifest.
    std::unordered_set<std::string> seenKeys;
    parsed.files.reserve(files->items.size());
    for (const JsonValue &item : files->items) {
        if (item.type != JsonValue::Object)
            return setError(error, "invalid non-object entry in manifest.json");
        const JsonValue *pathValue = member(item, "path");
        const JsonValue *digestValue = member(item, "sha256");
        if (!pathValue || pathValue->type != JsonValue::String || !digestValue ||
            digestValue->type != JsonValue::String)
            return setError(error, "manifest.json entry missing string path or sha256");

        ManifestEntry entry;
        entry.path = pathValue->text;
        // Done before the checks, so the stored path and the messages use one separator:
        // bin\app.dll becomes bin/app.dll.
        std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
        if (!isSafeRelativePath(entry.path))
            return setError(error, "rejected unsafe path in manifest: " + entry.path);
        entry.key = pathKey(entry.path);
        // A manifest may not list itself. Comparing the key also catches "Manifest.JSON"; a
        // manifest.json in a subfolder is allowed.
        if (entry.key == "manifest.json")
            return setError(error, "invalid manifest path: " + entry.path);
        if (!seenKeys.insert(entry.key).second)
            return setError(error, "duplicate path in manifest.json: " + entry.path);
        if (!decodeHex(digestValue->text, entry.sha256.data(), entry.sha256.size()))
            return setError(error, "invalid sha256 in manifest.json for " + entry.path);
        // A size that is missing, negative, fractional or too large is no error; hasSize stays
        // false, which tells it from a stated size of 0.
        if (const JsonValue *size = member(item, "size");
            size && size->type == JsonValue::Number && size->isInteger) {
            entry.size = size->integer;
            entry.hasSize = true;
        }
        parsed.files.push_back(std::move(entry));
    }
    *out = std::move(parsed);
    return true;
}

bool readManifestFile(const std::filesystem::path &path, ManifestData *out, std::string *error)
{
    // The "e" flag closes the descriptor on exec, so a program started meanwhile does not inherit
    // it.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return setError(error, "cannot open manifest file (errno=" + std::to_string(errno) + ")");
    std::string text;
    std::error_code sizeError;
    // The size is just a hint for reserving memory. The file may change while it is read, so the
    // limit is enforced in the loop.
    const auto expected = std::filesystem::file_size(path, sizeError);
    if (!sizeError)
        text.reserve(static_cast<size_t>(std::min<std::uintmax_t>(expected, maxManifestBytes)));
    std::vector<char> block(65536);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (text.size() + n > maxManifestBytes)
            return setError(error, "manifest file exceeds max allowed size");
        text.append(block.data(), n);
        // A short block means the end of the file or a read error, and ferror tells which. A file
        // of exactly 65536 bytes takes a second read that returns 0.
        if (n < block.size()) {
            if (std::ferror(file.get()))
                return setError(error, "error reading manifest file");
            break;
        }
    }
    file.reset();
    return parseManifest(text, out, error);
}

} // namespace updater

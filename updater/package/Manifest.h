#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// manifest.json: the file list of a release package with the SHA-256 of every file.
namespace updater {

struct ManifestEntry
{
    std::string path; // as written, '\' turned into '/'
    std::string key;  // pathKey(path)
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t size = 0; // 0 when absent or not a plain non-negative integer
    bool hasSize = false;   // the entry states its size as a plain non-negative integer
};

struct ManifestData
{
    std::string version;
    std::string channel;
    std::vector<ManifestEntry> files;
};

// Largest manifest accepted, in bytes.
inline constexpr std::uint64_t maxManifestBytes = 0x4000000;

// Parses the text; `out` is replaced whole on success and left untouched on failure.
bool parseManifest(std::string_view text, ManifestData *out, std::string *error);

// Reads and parses a manifest file (the copy an earlier install left in the application folder).
bool readManifestFile(const std::filesystem::path &path, ManifestData *out, std::string *error);

} // namespace updater

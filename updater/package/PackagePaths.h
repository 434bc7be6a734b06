#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Rules every name taken from a release zip or a manifest passes before it touches the disk.
namespace updater {

// A relative path that stays inside the folder it is joined to: not empty, no control byte or
// ':', no leading or trailing separator, no "..", no "." component.
bool isSafeRelativePath(std::string_view path);

// The comparison key of a package path: separators unified to '/', empty and "." components
// dropped, lower-cased; "." when nothing is left.
std::string pathKey(std::string_view path);

// Lower-case by the Unicode simple case mapping, independent of the user's locale. Text that
// is not valid UTF-8 is returned unchanged.
std::string toLowerInvariant(std::string_view text);

// Strict UTF-8 to a file-system path. Empty text gives an empty path.
bool utf8ToWidePath(std::string_view text, std::filesystem::path *out, std::string *error);

// The key under which a package path names one file on disk: like `pathKey` but keeping the
// letter case, since this file system tells App.dll and app.dll apart.
std::string diskPathKey(std::string_view path);

} // namespace updater

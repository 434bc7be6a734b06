/*
 * Holds the rules for paths inside a package: which are acceptable, and how two spellings are
 * compared. isSafeRelativePath judges the path as written, while pathKey and diskPathKey first
 * reduce it to its components joined by '/'. The keys do not check for safety: ".." passes through
 * them like a name, so test a path before relying on its key. Case folding and the check in
 * utf8ToWidePath share one strict UTF-8 decoder.
 */
#include "updater/package/PackagePaths.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <vector>

namespace updater {

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Splits at '/' and '\', drops empty and "." components, joins the rest with '/'.
std::string normalizedComponents(std::string_view path)
{
    std::string joined;
    size_t start = 0;
    // The <= gives the part behind the last separator its turn, even an empty one; start then
    // becomes size + 1 and ends the loop. "bin\.//App.dll" comes out as "bin/App.dll".
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!joined.empty())
                joined += '/';
            joined += part;
        }
        start = end + 1;
    }
    return joined;
}

// Decodes strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
std::optional<std::u32string> decodeUtf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        int length = 0;
        char32_t cp = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80 and so refused.
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused without reading past it.
        if (i + static_cast<size_t>(length) > text.size())
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += static_cast<size_t>(length);
    }
    return out;
}

void appendUtf8CodePoint(char32_t cp, std::string *out)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The C.UTF-8 locale carries the full Unicode case tables and does not depend on the user's
// settings, which makes it our invariant locale. Created once, never freed.
locale_t invariantLocale()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

} // namespace

// Accepts a path that names something below a folder without climbing out of it. Control
// characters would break the line-based install journal, and refusing ':' rules out drive
// prefixes. Doubled separators inside the path, as in "a//b", are let through; the key functions
// fold them.
bool isSafeRelativePath(std::string_view path)
{
    if (path.empty())
        return false;
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ':')
            return false;
    }
    if (isSeparator(path.front()) || isSeparator(path.back()))
        return false;
    // Looks for the two dots anywhere, not just as a whole component, so a harmless name such as
    // "a..b" is refused as well.
    if (path.find("..") != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        if (path.substr(start, end - start) == ".")
            return false;
        start = end + 1;
    }
    return true;
}

// For comparing names regardless of case and separator: "Bin\App.DLL" gives "bin/app.dll". A path
// with nothing left, such as "./", gives ".".
std::string pathKey(std::string_view path)
{
    const std::string joined = normalizedComponents(path);
    return joined.empty() ? std::string(".") : toLowerInvariant(joined);
}

// Like pathKey but keeps the case, so "App.dll" and "app.dll" stay two different files, as on a
// case-sensitive disk.
std::string diskPathKey(std::string_view path)
{
    const std::string joined = normalizedComponents(path);
    return joined.empty() ? std::string(".") : joined;
}

// Text that is not valid UTF-8 comes back unchanged as a whole, its ASCII letters included. The
// result may differ in byte length from the input, since each code point is encoded afresh.
std::string toLowerInvariant(std::string_view text)
{
    if (text.empty())
        return {};
    const auto decoded = decodeUtf8(text);
    if (!decoded)
        return std::string(text);
    const locale_t locale = invariantLocale();
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : *decoded) {
        char32_t lower = cp;
        // ASCII is lowered by hand, so it works even if the locale could not be created; other
        // letters then keep their case.
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z')
                lower = cp + ('a' - 'A');
        } else if (locale != static_cast<locale_t>(0)) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
        }
        appendUtf8CodePoint(lower, &out);
    }
    return out;
}

// An empty text succeeds and gives an empty path. On failure the output is left as it was, and a
// null output fails without a message.
bool utf8ToWidePath(std::string_view text, std::filesystem::path *out, std::string *error)
{
    if (!out)
        return false;
    if (text.empty()) {
        out->clear();
        return true;
    }
    if (text.size() >= (size_t{1} << 31)) {
        if (error)
            *error = "path too long";
        return false;
    }
    // The decoded text is thrown away; the call serves purely as a validity test.
    if (!decodeUtf8(text)) {
        if (error)
            *error = "path is not valid UTF-8";
        return false;
    }
    // File names on this system are UTF-8 bytes; the checked text is the native form.
    *out = std::filesystem::path(std::string(text));
    return true;
}

} // namespace updater

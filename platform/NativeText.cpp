/*
 * Decodes 8-bit text strictly, with MultiByteToWideChar on Windows and iconv elsewhere. Both
 * branches offer the same functions but meet in opposite directions: on Windows a code set name is
 * reduced to a page number, elsewhere a page number is turned into a converter name. The naming
 * helpers above the branches are shared.
 */
#include "platform/NativeText.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <memory>
#endif

namespace platform {
namespace {

// Makes spellings comparable: "utf-8", "UTF_8" and "UTF8" all become "UTF8".
QByteArray normalisedName(const QByteArray &codeSet)
{
    QByteArray name = codeSet.toUpper();
    name.replace('-', QByteArray()).replace('_', QByteArray());
    return name;
}

} // namespace

QByteArray automaticCodeSet(const QByteArray &localeCodeSet)
{
    const QByteArray name = normalisedName(localeCodeSet.trimmed());
    // "ANSI_X3.4-1968", glibc's name for the ASCII of the C locale, has lost its underscore and
    // hyphen by now.
    if (name.isEmpty() || name == "UTF8" || name == "ANSIX3.41968" || name == "ASCII" ||
        name == "USASCII" || name == "646")
        return codeSetOfCodePage(cyrillicCodePage);
    // The original spelling is returned, because the converter has to recognise the name.
    return localeCodeSet.trimmed();
}

QByteArray codeSetOfCodePage(int codePage)
{
    switch (codePage) {
    case 65001:
        return "UTF-8";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    default:
        break;
    }
    // The ISO pages are numbered in sequence: 28591 gives ISO-8859-1 and 28605 gives ISO-8859-15.
    if (codePage >= 28591 && codePage <= 28605)
        return "ISO-8859-" + QByteArray::number(codePage - 28590);
    return "CP" + QByteArray::number(codePage);
}

#ifdef Q_OS_WIN

QByteArray localeCodeSet()
{
    return "CP" + QByteArray::number(GetACP());
}

std::optional<QString> decodeCodePage(const std::string &bytes, int codePage)
{
    UINT page = codePage != 0 ? UINT(codePage) : GetACP();
    if (codePage == 0 && (page == 0 || page == CP_UTF8))
        page = cyrillicCodePage;
    // Empty input needs its own answer, since MultiByteToWideChar reports a zero length as an
    // error.
    if (bytes.empty())
        return QString();
    // The first call only measures; with MB_ERR_INVALID_CHARS it returns 0 for invalid bytes.
    const int length = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                           int(bytes.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(std::size_t(length), L'\0');
    if (MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                            wide.data(), length) != length)
        return std::nullopt;
    return QString::fromStdWString(wide);
}

std::optional<QString> decodeCodeSet(const std::string &bytes, const QByteArray &codeSet)
{
    const QByteArray name = normalisedName(codeSet);
    // Only names made of "CP" and a number can be turned back into a page.
    if (!name.startsWith("CP"))
        return std::nullopt;
    bool ok = false;
    const int page = name.mid(2).toInt(&ok);
    return ok ? decodeCodePage(bytes, page) : std::nullopt;
}

#else

QByteArray localeCodeSet()
{
    const char *codeSet = nl_langinfo(CODESET);
    return codeSet ? QByteArray(codeSet) : QByteArray();
}

std::optional<QString> decodeCodePage(const std::string &bytes, int codePage)
{
    return decodeCodeSet(bytes, codePage == 0 ? automaticCodeSet(localeCodeSet())
                                              : codeSetOfCodePage(codePage));
}

std::optional<QString> decodeCodeSet(const std::string &bytes, const QByteArray &codeSet)
{
    const iconv_t descriptor = iconv_open("UTF-8", codeSet.constData());
    if (descriptor == iconv_t(-1))
        return std::nullopt;
    // Closes the converter on every return below.
    const std::unique_ptr<void, int (*)(iconv_t)> closer(descriptor, &iconv_close);

    std::string input = bytes;
    // Four output bytes per input byte plus a reserve; running out of room would count as a failed
    // conversion.
    std::string output(input.size() * 4 + 16, '\0');
    char *in = input.data();
    std::size_t inLeft = input.size();
    char *out = output.data();
    std::size_t outLeft = output.size();
    // No //IGNORE or //TRANSLIT: an invalid or incomplete sequence fails the conversion.
    if (iconv(descriptor, &in, &inLeft, &out, &outLeft) == std::size_t(-1) || inLeft != 0)
        return std::nullopt;
    // A call without input flushes what a stateful encoding still holds back.
    if (iconv(descriptor, nullptr, nullptr, &out, &outLeft) == std::size_t(-1))
        return std::nullopt;
    // Cuts the unused tail: three Cyrillic letters in CP1251 get 28 bytes, use 6 and leave 22.
    output.resize(output.size() - outLeft);
    return QString::fromUtf8(output.data(), qsizetype(output.size()));
}

#endif

} // namespace platform

#pragma once

#include <string>

// The Windows "ANSI code page" of a Linux user, converted with iconv. Windows derives the
// code page from the user's language; we do the same from the POSIX locale name.
class CodePage
{
public:
    // The user's locale name from LC_ALL, LC_CTYPE or LANG (the first one set and not
    // empty, the order in which POSIX lets them override each other); "C" when none is.
    static std::string userLocale();
    // The Windows ANSI code page name ("CP1251") for a locale name ("ru_RU.UTF-8");
    // "CP1252" for every language without a code page of its own, "C" and "POSIX".
    static std::string forLocale(const std::string& locale);
    // True for the code pages where one byte is one character (all but the CJK ones).
    static bool isSingleByte(const std::string& codePage);
    // True when the byte starts a two-byte character of the code page (iconv reports
    // the byte alone as an incomplete sequence).
    static bool isLeadByte(const std::string& codePage, unsigned char byte);

    // Code-page bytes to UTF-16 units. A byte sequence the code page cannot decode
    // becomes one '?' and the conversion goes on after its first byte.
    static std::u16string toWide(const std::string& bytes, const std::string& codePage);
    // UTF-16 units to code-page bytes. A character the code page lacks (or a lone
    // surrogate) becomes one '?', so the text is never lost as a whole.
    static std::string fromWide(const std::u16string& units, const std::string& codePage);
    // Any iconv charset to UTF-8, with the same '?' rule; for texts in the process
    // locale's codeset, such as the C library's error messages.
    static std::string toUtf8(const std::string& text, const std::string& charset);
};

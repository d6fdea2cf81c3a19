#pragma once

#include <string>

// Text conversions between UTF-8 (every engine string), UTF-16 (16-bit units, no
// characters beyond the Basic Multilingual Plane) and the system's ANSI code page (the
// NMDC protocol text), plus case folding that never depends on the process locale:
// the engine lives in a browser process and must not call setlocale.
class Text
{
public:
    // Decodes one character from [p, end). Returns the bytes used (1 to 3) and sets unit,
    // or a negative number whose magnitude is the count of bytes to skip. Never reads at
    // or past end; p < end is required. Four- to six-byte forms are skipped, not decoded.
    static int utf8DecodeChar(const char* p, const char* end, char16_t& unit);
    // Appends the unit's UTF-8 form (one to three bytes; a surrogate is encoded alone).
    static void utf8EncodeChar(char16_t unit, std::string& out);

    // Each undecodable sequence becomes one '_'.
    static std::u16string utf8ToWide(const std::string& text);
    static std::string wideToUtf8(const std::u16string& text);

    // Conversions with the system's ANSI code page; a character it lacks becomes '?'.
    static std::u16string acpToWide(const std::string& text);
    static std::string wideToAcp(const std::u16string& text);
    static std::string acpToUtf8(const std::string& text);
    static std::string utf8ToAcp(const std::string& text);

    // Protocol-facing conversions. The charset (the NMDC sites pass "cp1251") selects
    // nothing: both always use the system's ANSI code page.
    static std::string toUtf8(const std::string& text, const std::string& charset);
    // A file name that can go out in NMDC commands and file lists as it is: no '|' (ends
    // a command), '$' (starts one), 0x05 (the $SR separator) or control bytes (not
    // allowed in XML).
    static bool isWireSafeName(const std::string& name);
    static std::string fromUtf8(const std::string& text, const std::string& charset);
    static std::string systemToUtf8(const std::string& text);

    static char16_t toLowerChar(char16_t unit);
    static std::string utf8ToLower(const std::string& text);
    // Lowers byte by byte: ASCII, and in a single-byte ANSI code page also the code page's
    // own capitals (so CP1251's Cyrillic). In a double-byte code page (CP932, CP936, CP949,
    // CP950) only single ASCII bytes change; a lead byte and its trail byte stay as they
    // are. Meant for code-page or ASCII text: the bytes of UTF-8 text above 0x7F may change.
    static std::string toLower(const std::string& text);
    // Character-by-character comparison of two zero-terminated UTF-8 texts after lowering;
    // the difference of the first differing lowered units (a minus b), or 0.
    static int utf8CompareNoCase(const char* a, const char* b);

    // Reads the user's locale from the environment (LC_ALL, LC_CTYPE, LANG), keeps its
    // name as the system charset and picks the ANSI code page from its language.
    static void initialize();
    // The locale name taken by initialize ("C" before).
    static std::string getSystemCharset();
    // The iconv name of the ANSI code page in use ("CP1252" before initialize).
    static std::string getAnsiCodePage();
};

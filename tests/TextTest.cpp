/*
 * Tests Text's UTF-8 decoding and encoding, its case-insensitive comparison and lowering, and its
 * conversion between UTF-8 and the locale's code page. Tests that depend on the locale go through
 * TextLocaleTest: it saves LC_ALL, LC_CTYPE and LANG, sets a locale for each case with useLocale,
 * and calls Text::initialize so Text reads the environment again. TearDown restores the variables
 * and initializes once more, so later tests start from the starting locale. Conversions are
 * checked against fixed byte forms and, for every byte of the single-byte code pages, against
 * glibc iconv through iconvConvert.
 */
#include "Text.h"

#include <cstdlib>
#include <string>
#include <vector>
#include <iconv.h>

#include <gtest/gtest.h>

namespace {

// Runs the test under a user locale given through the environment and puts the
// environment and Text's state back afterwards.
class TextLocaleTest : public ::testing::Test
{
protected:
    // Records each variable's value and whether it existed, so TearDown can unset a variable that
    // was unset instead of setting it to an empty string.
    void SetUp() override
    {
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(name);
            // The value is copied into a std::string because the pointer getenv returns may be
            // overwritten by the setenv calls the test makes later.
            m_saved.push_back({name, value ? value : "", value != nullptr});
        }
    }
    void TearDown() override
    {
        for (const Saved& s : m_saved) {
            if (s.wasSet)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        // Text keeps what it derived at its last initialize, so without this call the locale of
        // the last case would carry into the next test.
        Text::initialize();
    }
    // Clears LC_CTYPE and LANG and sets LC_ALL, so the given locale wins whatever order Text
    // checks the variables in.
    static void useLocale(const char* locale)
    {
        unsetenv("LC_CTYPE");
        unsetenv("LANG");
        setenv("LC_ALL", locale, 1);
        Text::initialize();
    }

private:
    struct Saved
    {
        // Points at one of the string literals in SetUp's list, so it stays valid for the whole
        // test.
        const char* name;
        std::string value;
        bool wasSet;
    };
    std::vector<Saved> m_saved;
};

// Each int is narrowed to one char, e.g. {0xC3, 0xA9} gives a two-byte string, which lets cases
// spell out bytes that are not valid text.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// The oracle: glibc's iconv used directly, one whole conversion, no replacement.
bool iconvConvert(const std::string& input, const char* from, const char* to, std::string& output)
{
    // iconv_open takes the target charset first. It fails with (iconv_t)-1 for a name glibc does
    // not know, and that counts as a failed conversion.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string in(input);
    char* inPtr = &in[0];
    size_t inLeft = in.size();
    // Room for 16 bytes plus 8 per input byte: a one-byte input gets 24 bytes, well over the four
    // bytes UTF-8 needs for one character.
    std::string out(16 + 8 * in.size(), '\0');
    char* outPtr = &out[0];
    size_t outLeft = out.size();
    // Any byte iconv cannot convert fails the first call, so the whole conversion fails with no
    // replacement character. The second call, with null input, flushes shift state and must also
    // succeed.
    const bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)
        && iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    // Keeps what was written even on failure; outLeft is what remains unused of the buffer.
    output.assign(out.data(), out.size() - outLeft);
    return ok;
}

} // namespace

TEST(TextTest, decodesEdgeBytesWithoutReadingPastTheEnd)
{
    struct Case
    {
        std::string input;
        int result;
        char16_t unit;
    };
    // A negative result gives the bytes to skip: the lead byte plus the continuation bytes after
    // it, up to the length the lead announces. For example, 0xE2 0x82 0x41 gives -2 because 0x41
    // is no continuation byte. A whole four-byte sequence is refused as -4, since its code point
    // is above what one char16_t unit holds.
    const Case cases[] = {
        {"A", 1, u'A'},
        {bytes({0x7F}), 1, 0x7F},
        {bytes({0x80}), -1, 0},
        {bytes({0xBF, 0x41}), -1, 0},
        {bytes({0xC3, 0xA9}), 2, 0xE9},
        {bytes({0xDF, 0xBF}), 2, 0x7FF},
        {bytes({0xC3}), -1, 0},              // cut off by the end
        {bytes({0xC3, 0x41}), -1, 0},
        {bytes({0xC0, 0x80}), -2, 0},        // overlong NUL
        {bytes({0xC1, 0xBF}), -2, 0},
        {bytes({0xE2, 0x82, 0xAC}), 3, 0x20AC},
        {bytes({0xE0, 0xA0, 0x80}), 3, 0x800},
        {bytes({0xEF, 0xBF, 0xBF}), 3, 0xFFFF},
        {bytes({0xE2}), -1, 0},
        {bytes({0xE2, 0x82}), -2, 0},
        {bytes({0xE2, 0x82, 0x41}), -2, 0},
        {bytes({0xED, 0xA0, 0x80}), -3, 0},  // a surrogate
        {bytes({0xED, 0x9F, 0xBF}), 3, 0xD7FF},
        {bytes({0xE0, 0x80, 0x80}), -3, 0},  // overlong
        {bytes({0xF0, 0x9F, 0x98, 0x80}), -4, 0},
        {bytes({0xF0, 0x9F, 0x98, 0x80, 0x41}), -4, 0},
        {bytes({0xF0, 0x9F}), -2, 0},
        {bytes({0xF0, 0x41}), -1, 0},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 0x80}), -5, 0},
        {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80}), -6, 0},
        {bytes({0xFE, 0x80}), -1, 0},
        {bytes({0xFF}), -1, 0},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so a read past the end shows under ASan.
        std::vector<char> buffer(c.input.begin(), c.input.end());
        char16_t unit = 0;
        const int result = Text::utf8DecodeChar(buffer.data(), buffer.data() + buffer.size(), unit);
        EXPECT_EQ(result, c.result) << ::testing::PrintToString(c.input);
        // Only decoded cases have a unit to compare; failing cases expect no particular value in
        // it.
        if (c.result > 0) {
            EXPECT_EQ(unit, c.unit) << ::testing::PrintToString(c.input);
        }
    }
}

TEST(TextTest, undecodableSequencesBecomeOneUnderscore)
{
    // An undecodable sequence of any length becomes a single '_', e.g. the four-byte sequence
    // before "!" gives "_!". A sequence cut off at the end of the input is handled the same way.
    EXPECT_EQ(Text::utf8ToWide("a" + bytes({0xC0, 0x80}) + "b"), u"a_b");
    EXPECT_EQ(Text::utf8ToWide(bytes({0xED, 0xA0, 0x80}) + "x"), u"_x");
    EXPECT_EQ(Text::utf8ToWide(bytes({0xF0, 0x9F, 0x98, 0x80}) + "!"), u"_!");
    EXPECT_EQ(Text::utf8ToWide("end" + bytes({0xE2, 0x82})), u"end_");
    EXPECT_EQ(Text::utf8ToWide(""), u"");
}

TEST(TextTest, encodesEveryUnitAndDecodesItBack)
{
    // A lone surrogate unit is written in its plain three-byte form instead of being refused.
    EXPECT_EQ(Text::wideToUtf8(std::u16string(1, char16_t(0xD83D))), bytes({0xED, 0xA0, 0xBD}));
    EXPECT_EQ(Text::wideToUtf8(u"\u00e9\u20ac"), bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    // Surrogates are left out of the round trip because decoding refuses their three-byte form, as
    // the -3 case above expects.
    for (unsigned u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u < 0xE000)
            continue;
        const std::u16string unit(1, static_cast<char16_t>(u));
        ASSERT_EQ(Text::utf8ToWide(Text::wideToUtf8(unit)), unit) << u;
    }
}

TEST(TextTest, comparesCharacterByCharacterIgnoringCase)
{
    struct Case
    {
        const char* a;
        const char* b;
        int sign;
    };
    // The cases expect case folding one character at a time with no expansion, a proper prefix
    // comparing less, and undecodable bytes comparing equal, so "abc" and "abc\xFF" count as the
    // same.
    const Case cases[] = {
        {"Straße", "STRASSE", 1},   // no expansion: 'ß' against 'S'
        {"Фильм", "фильм", 0},
        {"ФИЛЬМ", "фильм", 0},
        {"Ÿ", "ÿ", 0},
        {"Movie.AVI", "movie.avi", 0},
        {"abc", "ABCD", -1},         // a longer b compares greater
        {"abcd", "ABC", 1},
        {"", "", 0},
        {"", "a", -1},
        {"a", "b", -1},
        {"a\xFF", "A\xFE", 0},       // undecodable compares as 0
        {"abc", "abc\xFF", 0},
    };
    for (const Case& c : cases) {
        const int result = Text::utf8CompareNoCase(c.a, c.b);
        // Only the sign is compared, because the result is a difference between characters: the
        // check below expects 'a' - 'c', which is -2 for "a" against "C" once both are lowered.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(Text::utf8CompareNoCase("a", "C"), 'a' - 'c');
}

TEST(TextTest, lowersUtf8WithoutTheProcessLocale)
{
    // The expected text shows Latin, Cyrillic and Greek capitals lowered with no locale set, while
    // ß stays as it is.
    EXPECT_EQ(Text::utf8ToLower("ÀÉÎ ФИЛЬМ ΣΟΦΊΑ Straße"), "àéî фильм σοφία straße");
    EXPECT_EQ(Text::utf8ToLower("A" + bytes({0xC0, 0x80}) + "B"), "a_b");
    EXPECT_EQ(Text::toLowerChar(u'Ж'), u'ж');
    EXPECT_EQ(Text::toLowerChar(u'1'), u'1');
}

TEST_F(TextLocaleTest, picksTheCodePageFromTheLocaleLanguage)
{
    struct Case
    {
        const char* locale;
        const char* codePage;
    };
    // Only the language part of the locale picks the code page; a suffix such as .ISO-8859-2 or
    // @latin does not change it. C, POSIX, C.UTF-8 and languages not in the list get CP1252.
    const Case cases[] = {
        {"ru_RU.UTF-8", "CP1251"}, {"uk_UA.UTF-8", "CP1251"}, {"sr_RS@latin", "CP1251"},
        {"pl_PL.UTF-8", "CP1250"}, {"cs_CZ", "CP1250"}, {"hu_HU.ISO-8859-2", "CP1250"},
        {"el_GR.UTF-8", "CP1253"}, {"tr_TR.UTF-8", "CP1254"}, {"he_IL.UTF-8", "CP1255"},
        {"fa_IR.UTF-8", "CP1256"}, {"lv_LV.UTF-8", "CP1257"}, {"vi_VN", "CP1258"},
        {"th_TH.UTF-8", "CP874"}, {"ja_JP.UTF-8", "CP932"}, {"zh_CN.UTF-8", "CP936"},
        {"zh_SG.GB2312", "CP936"}, {"ko_KR.EUC-KR", "CP949"}, {"zh_TW.UTF-8", "CP950"},
        {"zh_HK.UTF-8", "CP950"}, {"en_US.UTF-8", "CP1252"}, {"de_DE@euro", "CP1252"},
        {"C", "CP1252"}, {"POSIX", "CP1252"}, {"C.UTF-8", "CP1252"},
    };
    for (const Case& c : cases) {
        useLocale(c.locale);
        EXPECT_EQ(Text::getAnsiCodePage(), c.codePage) << c.locale;
        // The system charset is the whole locale string as it was given, not the code page.
        EXPECT_EQ(Text::getSystemCharset(), c.locale);
    }
}

TEST_F(TextLocaleTest, takesTheLocaleFromLcAllThenLcCtypeThenLang)
{
    // All three are set, then removed from the top down: LC_ALL ja gives CP932, then LC_CTYPE ru
    // gives CP1251, then LANG pl gives CP1250, and with none set the charset is "C" and the code
    // page CP1252.
    setenv("LANG", "pl_PL.UTF-8", 1);
    setenv("LC_CTYPE", "ru_RU.UTF-8", 1);
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    Text::initialize();
    EXPECT_EQ(Text::getAnsiCodePage(), "CP932");
    setenv("LC_ALL", "", 1);   // set but empty counts as unset
    Text::initialize();
    EXPECT_EQ(Text::getAnsiCodePage(), "CP1251");
    unsetenv("LC_CTYPE");
    Text::initialize();
    EXPECT_EQ(Text::getAnsiCodePage(), "CP1250");
    unsetenv("LANG");
    unsetenv("LC_ALL");
    Text::initialize();
    EXPECT_EQ(Text::getSystemCharset(), "C");
    EXPECT_EQ(Text::getAnsiCodePage(), "CP1252");
}

TEST_F(TextLocaleTest, convertsKnownTextsBothWays)
{
    // Byte forms taken from the published code page tables.
    struct Case
    {
        const char* locale;
        std::string utf8;
        std::string acp;
    };
    // Each pair is checked in both directions under its own locale, including the double-byte code
    // pages.
    const Case cases[] = {
        {"ru_RU.UTF-8", "Привет", bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
        {"pl_PL.UTF-8", "Łódź", bytes({0xA3, 0xF3, 0x64, 0x9F})},
        {"el_GR.UTF-8", "Ωμέγα", bytes({0xD9, 0xEC, 0xDD, 0xE3, 0xE1})},
        {"tr_TR.UTF-8", "İğ", bytes({0xDD, 0xF0})},
        {"he_IL.UTF-8", "שלום", bytes({0xF9, 0xEC, 0xE5, 0xED})},
        {"ar_EG.UTF-8", "سلام", bytes({0xD3, 0xE1, 0xC7, 0xE3})},
        {"lt_LT.UTF-8", "Ąžuolas", bytes({0xC0, 0xFE, 0x75, 0x6F, 0x6C, 0x61, 0x73})},
        {"th_TH.UTF-8", "ไทย", bytes({0xE4, 0xB7, 0xC2})},
        {"ja_JP.UTF-8", "日本語", bytes({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA})},
        {"zh_CN.UTF-8", "中文", bytes({0xD6, 0xD0, 0xCE, 0xC4})},
        {"ko_KR.UTF-8", "한국", bytes({0xC7, 0xD1, 0xB1, 0xB9})},
        {"zh_TW.UTF-8", "中文", bytes({0xA4, 0xA4, 0xA4, 0xE5})},
        {"en_US.UTF-8", "café €", bytes({0x63, 0x61, 0x66, 0xE9, 0x20, 0x80})},
    };
    for (const Case& c : cases) {
        useLocale(c.locale);
        EXPECT_EQ(Text::utf8ToAcp(c.utf8), c.acp) << c.locale;
        EXPECT_EQ(Text::acpToUtf8(c.acp), c.utf8) << c.locale;
        // The charset argument selects nothing.
        EXPECT_EQ(Text::fromUtf8(c.utf8, "cp1251"), c.acp) << c.locale;
        EXPECT_EQ(Text::toUtf8(c.acp, "cp1251"), c.utf8) << c.locale;
        // systemToUtf8 also converts from the code page of the current locale.
        EXPECT_EQ(Text::systemToUtf8(c.acp), c.utf8) << c.locale;
    }
}

TEST_F(TextLocaleTest, agreesWithIconvOnEveryByteOfTheSingleByteCodePages)
{
    struct Case
    {
        const char* locale;
        const char* codePage;
    };
    const Case cases[] = {
        {"pl_PL", "CP1250"}, {"ru_RU", "CP1251"}, {"en_US", "CP1252"}, {"el_GR", "CP1253"},
        {"tr_TR", "CP1254"}, {"he_IL", "CP1255"}, {"ar_EG", "CP1256"}, {"et_EE", "CP1257"},
        {"th_TH", "CP874"},
    };
    for (const Case& c : cases) {
        useLocale(c.locale);
        // Byte 0 is left out. Where iconv maps a byte, Text must agree both ways; where iconv
        // refuses it, the byte has no character in that page and Text must give "?".
        for (int b = 1; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            std::string expected;
            if (iconvConvert(byte, c.codePage, "UTF-8", expected)) {
                EXPECT_EQ(Text::acpToUtf8(byte), expected) << c.codePage << " byte " << b;
                EXPECT_EQ(Text::utf8ToAcp(expected), byte) << c.codePage << " byte " << b;
            } else {
                EXPECT_EQ(Text::acpToUtf8(byte), "?") << c.codePage << " byte " << b;
            }
        }
    }
}

TEST_F(TextLocaleTest, replacesOnlyTheMissingCharacterWithAQuestionMark)
{
    // Only the character missing from the code page becomes '?'; the bytes around it convert as
    // usual.
    useLocale("ru_RU.UTF-8");
    EXPECT_EQ(Text::utf8ToAcp("Привет ☃ мир"),
              bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, ' ', '?', ' ', 0xEC, 0xE8, 0xF0}));
    EXPECT_EQ(Text::wideToAcp(std::u16string(1, char16_t(0xD83D))), "?");   // lone surrogate
    EXPECT_EQ(Text::wideToAcp(u"a\U0001F600b"), "a?b");                    // a pair is one character
    EXPECT_EQ(Text::utf8ToAcp("x\xF0\x9F\x98\x80y"), "x_y");               // not decoded at all
    useLocale("en_US.UTF-8");
    EXPECT_EQ(Text::utf8ToAcp("Привет"), "??????");
    EXPECT_EQ(Text::acpToUtf8(bytes({'a', 0x81, 'b'})), "a?b");             // undefined in CP1252
    useLocale("ja_JP.UTF-8");
    // In a double-byte code page the two-byte characters around the '?' keep both of their bytes.
    EXPECT_EQ(Text::utf8ToAcp("日☃本"), bytes({0x93, 0xFA, '?', 0x96, 0x7B}));
    EXPECT_EQ(Text::acpToUtf8(bytes({'a', 0x93})), "a?");                  // cut-off lead byte
    EXPECT_EQ(Text::acpToUtf8(""), "");
    EXPECT_EQ(Text::utf8ToAcp(""), "");
}

TEST_F(TextLocaleTest, composesVietnameseIntoPrecomposedCharacters)
{
    useLocale("vi_VN.UTF-8");
    // ê followed by the combining dot below is the one character ệ.
    EXPECT_EQ(Text::acpToUtf8(bytes({'V', 'i', 0xEA, 0xF2, 't'})), "Việt");
    EXPECT_EQ(Text::acpToUtf8(bytes({'a', 0xEA})), "aê");   // a held-back base letter is not lost
}

TEST_F(TextLocaleTest, lowersBytesInTheCodePageSense)
{
    // Letters are lowered by the code page's own case pairs, e.g. 0xC0 becomes 0xE0 under CP1251,
    // as the expected bytes show.
    useLocale("ru_RU.UTF-8");
    EXPECT_EQ(Text::toLower("ABC.Avi" + bytes({0xC0, 0xDF, 0xA8})), "abc.avi" + bytes({0xE0, 0xFF, 0xB8}));
    useLocale("en_US.UTF-8");
    EXPECT_EQ(Text::toLower("MOVIE" + bytes({0xC0, 0xDE})), "movie" + bytes({0xE0, 0xFE}));
    // Bytes that are already lower case stay as they are.
    EXPECT_EQ(Text::toLower(bytes({0xE0, 0xFF})), bytes({0xE0, 0xFF}));
    useLocale("ja_JP.UTF-8");
    // 0x83 0x41 is katakana A: its trail byte is the ASCII 'A' and must not change.
    EXPECT_EQ(Text::toLower("AB" + bytes({0x83, 0x41}) + "C"), "ab" + bytes({0x83, 0x41}) + "c");
    // Under the C locale only ASCII capitals change; digits and punctuation stay.
    useLocale("C");
    EXPECT_EQ(Text::toLower("Hello, World 123"), "hello, world 123");
}

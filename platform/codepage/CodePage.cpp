#include "CodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

namespace {

struct LanguageCodePage
{
    const char* language;
    const char* codePage;
};

// The code page Windows gives each language's system locale.
constexpr LanguageCodePage LanguageTable[] = {
    {"ru", "CP1251"}, {"uk", "CP1251"}, {"be", "CP1251"}, {"bg", "CP1251"},
    {"sr", "CP1251"}, {"mk", "CP1251"},
    {"pl", "CP1250"}, {"cs", "CP1250"}, {"sk", "CP1250"}, {"hu", "CP1250"},
    {"ro", "CP1250"}, {"hr", "CP1250"}, {"sl", "CP1250"},
    {"el", "CP1253"}, {"tr", "CP1254"}, {"he", "CP1255"},
    {"ar", "CP1256"}, {"fa", "CP1256"},
    {"lt", "CP1257"}, {"lv", "CP1257"}, {"et", "CP1257"},
    {"vi", "CP1258"}, {"th", "CP874"}, {"ja", "CP932"}, {"ko", "CP949"},
};

// Converts with iconv. Whatever cannot be converted (an undecodable input sequence or a
// character the target lacks) becomes one '?' in the target's form; the input moves on
// by inputStep bytes (or by a whole UTF-16 surrogate pair), so one bad character never
// costs the rest of the text. An unknown charset gives the empty text.
std::string convert(const std::string& input, const char* from, const char* to,
                    size_t inputStep, const std::string& question)
{
    if (input.empty())
        return std::string();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();

    std::string output;
    std::string buffer(4 * input.size() + 16, '\0');
    char* in = const_cast<char*>(input.data());   // iconv's prototype is not const-correct
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = &buffer[0];
        size_t outLeft = buffer.size();
        const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        output.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ, or EINVAL for a sequence cut off by the end of the input.
        size_t skip = std::min(inputStep, inLeft);
        if (inputStep == 2 && inLeft >= 4) {
            const unsigned first = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
            const unsigned second = static_cast<unsigned char>(in[2]) | static_cast<unsigned char>(in[3]) << 8;
            if (first >= 0xD800 && first < 0xDC00 && second >= 0xDC00 && second < 0xE000)
                skip = 4;
        }
        in += skip;
        inLeft -= skip;
        output += question;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);   // back to the initial shift state
    }
    // Flush a stateful encoder (CP1258 holds back a base letter for a combining mark).
    char* out = &buffer[0];
    size_t outLeft = buffer.size();
    iconv(cd, nullptr, nullptr, &out, &outLeft);
    output.append(buffer.data(), buffer.size() - outLeft);
    iconv_close(cd);
    return output;
}

} // namespace

std::string CodePage::userLocale()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "C";
}

std::string CodePage::forLocale(const std::string& locale)
{
    // language[_territory][.codeset][@modifier]
    const size_t end = locale.find_first_of("_.@");
    const std::string language = locale.substr(0, end);
    if (language == "zh") {
        const std::string territory = end != std::string::npos && locale[end] == '_'
            ? locale.substr(end + 1, 2) : std::string();
        return territory == "TW" || territory == "HK" || territory == "MO" ? "CP950" : "CP936";
    }
    for (const LanguageCodePage& entry : LanguageTable) {
        if (language == entry.language)
            return entry.codePage;
    }
    return "CP1252";
}

bool CodePage::isSingleByte(const std::string& codePage)
{
    return codePage != "CP932" && codePage != "CP936" && codePage != "CP949" && codePage != "CP950";
}

bool CodePage::isLeadByte(const std::string& codePage, unsigned char byte)
{
    iconv_t cd = iconv_open("UTF-16LE", codePage.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char input = static_cast<char>(byte);
    char* in = &input;
    size_t inLeft = 1;
    char output[8];
    char* out = output;
    size_t outLeft = sizeof output;
    const bool incomplete = iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) && errno == EINVAL;
    iconv_close(cd);
    return incomplete;
}

std::u16string CodePage::toWide(const std::string& bytes, const std::string& codePage)
{
    const std::string le = convert(bytes, codePage.c_str(), "UTF-16LE", 1, std::string("?\0", 2));
    std::u16string units(le.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(le[2 * i])
                                         | static_cast<unsigned char>(le[2 * i + 1]) << 8);
    }
    return units;
}

std::string CodePage::fromWide(const std::u16string& units, const std::string& codePage)
{
    std::string le(units.size() * 2, '\0');
    for (size_t i = 0; i < units.size(); ++i) {
        le[2 * i] = static_cast<char>(units[i] & 0xFF);
        le[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return convert(le, "UTF-16LE", codePage.c_str(), 2, "?");
}

std::string CodePage::toUtf8(const std::string& text, const std::string& charset)
{
    return convert(text, charset.c_str(), "UTF-8", 1, "?");
}

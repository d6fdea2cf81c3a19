/*
 * Converts text between UTF-8, 16-bit units and the ANSI code page, and lowers case without
 * touching the process locale. The code-page decisions live in one immutable State. makeState
 * builds it, and initialize swaps in a new one under g_stateMutex. Before initialize, currentState
 * builds a default "C"/"CP1252" state once. Readers copy the shared pointer, so a swap never
 * changes a table while toLower is using it.
 */
#include "Text.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <locale.h>
#include <wctype.h>

#include "codepage/CodePage.h"

namespace {

// What initialize decides, swapped as a whole so that a reader on another thread (the
// share loop outlives engine restarts) never sees half of it.
struct State
{
    std::string systemCharset;
    std::string codePage;
    // lower maps each byte to its lowered byte; lead marks the bytes whose following byte toLower
    // leaves untouched.
    unsigned char lower[256];
    bool lead[256];   // lead bytes of a double-byte code page
};

locale_t caseLocale()
{
    // Never freed: used until the process ends, and a private locale leaves the host's
    // process locale alone.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Starts from ASCII-only lowering (0x41 'A' maps to 0x61 'a', every other byte to itself), then
// adds either the lead-byte marks or the code page's own capitals.
std::shared_ptr<const State> makeState(const std::string& systemCharset, const std::string& codePage)
{
    auto state = std::make_shared<State>();
    state->systemCharset = systemCharset;
    state->codePage = codePage;
    for (int b = 0; b < 256; ++b)
        state->lower[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    std::fill(std::begin(state->lead), std::end(state->lead), false);
    // A byte above 0x7F is a character of its own only in a single-byte code page. In a
    // double-byte one a lead byte and the trail byte after it (which may be an ASCII
    // capital) stay as they are.
    if (!CodePage::isSingleByte(codePage)) {
        // Bytes below 0x81 are never marked as lead bytes.
        for (int b = 0x81; b < 256; ++b)
            state->lead[b] = CodePage::isLeadByte(codePage, static_cast<unsigned char>(b));
    } else {
        for (int b = 0x80; b < 256; ++b) {
            const std::u16string wide = CodePage::toWide(std::string(1, static_cast<char>(b)), codePage);
            // Skips bytes that the code page does not turn into exactly one unit, or turns into
            // '?' because it lacks them.
            if (wide.size() != 1 || wide[0] == u'?')
                continue;
            const char16_t lowered = Text::toLowerChar(wide[0]);
            if (lowered == wide[0])
                continue;
            const std::string back = CodePage::fromWide(std::u16string(1, lowered), codePage);
            // A lowered character is kept only if it goes back into one byte other than '?';
            // otherwise the byte keeps mapping to itself.
            if (back.size() == 1 && back[0] != '?')
                state->lower[b] = static_cast<unsigned char>(back[0]);
        }
    }
    return state;
}

std::mutex g_stateMutex;
std::shared_ptr<const State> g_state;

// Returns a copy of the pointer taken under the lock, so the caller keeps the whole state alive
// even if initialize replaces it meanwhile.
std::shared_ptr<const State> currentState()
{
    std::lock_guard<std::mutex> lock(g_stateMutex);
    if (!g_state)
        g_state = makeState("C", "CP1252");
    return g_state;
}

} // namespace

// Example: C3 A9 gives b0 0xC3 (two-byte form) and b1 0xA9 (a continuation), so unit is (0x03 <<
// 6) | 0x29 = 0xE9, and it returns 2.
int Text::utf8DecodeChar(const char* p, const char* end, char16_t& unit)
{
    // A byte past the end reads as 0, which is never a continuation byte.
    auto at = [p, end](ptrdiff_t i) -> unsigned { return p + i < end ? static_cast<unsigned char>(p[i]) : 0u; };
    auto isContinuation = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };

    const unsigned b0 = at(0);
    if (b0 < 0x80) {
        unit = static_cast<char16_t>(b0);
        return 1;
    }
    // A continuation byte with no start byte skips only itself.
    if (b0 <= 0xBF)
        return -1;
    if (b0 <= 0xDF) {
        const unsigned b1 = at(1);
        if (!isContinuation(b1))
            return -1;
        if (b0 == 0xC0 || b0 == 0xC1)
            return -2;   // overlong
        unit = static_cast<char16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
        return 2;
    }
    if (b0 <= 0xEF) {
        const unsigned b1 = at(1);
        if (!isContinuation(b1))
            return -1;
        const unsigned b2 = at(2);
        // Only the first two bytes are skipped, so the third byte is read again as the start of
        // the next character.
        if (!isContinuation(b2))
            return -2;
        // An 0xED start with a second byte of 0xA0 or above would decode into U+D800..U+DFFF.
        if (b0 == 0xED && b1 >= 0xA0)
            return -3;   // a UTF-16 surrogate
        if (b0 == 0xE0 && b1 < 0xA0)
            return -3;   // overlong
        unit = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
        return 3;
    }
    if (b0 >= 0xFE)
        return -1;
    // The four- to six-byte forms are skipped whole, as far as their bytes go.
    const int length = b0 <= 0xF7 ? 4 : b0 <= 0xFB ? 5 : 6;
    int skip = 1;
    // Skipping stops at the first byte below 0x80. For example, F0 9F 41 returns -2, and the 'A'
    // is decoded next.
    while (skip < length && at(skip) >= 0x80)
        ++skip;
    return -skip;
}

// Example: 0xE9 is below 0x800, so it becomes C0|0x03 = C3, then 80|0x29 = A9.
void Text::utf8EncodeChar(char16_t unit, std::string& out)
{
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

std::u16string Text::utf8ToWide(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        char16_t unit = 0;
        const int n = utf8DecodeChar(p, end, unit);
        if (n > 0) {
            out += unit;
            p += n;
        } else {
            out += u'_';
            // n is never 0, so p moves at least one byte each turn and the loop ends.
            p += -n;
        }
    }
    return out;
}

std::string Text::wideToUtf8(const std::u16string& text)
{
    std::string out;
    // No unit takes more than three bytes, so this reserve covers the whole result.
    out.reserve(text.size() * 3);
    for (char16_t unit : text)
        utf8EncodeChar(unit, out);
    return out;
}

std::u16string Text::acpToWide(const std::string& text)
{
    return CodePage::toWide(text, getAnsiCodePage());
}

std::string Text::wideToAcp(const std::u16string& text)
{
    return CodePage::fromWide(text, getAnsiCodePage());
}

std::string Text::acpToUtf8(const std::string& text)
{
    return wideToUtf8(acpToWide(text));
}

std::string Text::utf8ToAcp(const std::string& text)
{
    return wideToAcp(utf8ToWide(text));
}

std::string Text::toUtf8(const std::string& text, const std::string& /*charset*/)
{
    return acpToUtf8(text);
}

std::string Text::fromUtf8(const std::string& text, const std::string& /*charset*/)
{
    return utf8ToAcp(text);
}

std::string Text::systemToUtf8(const std::string& text)
{
    return toUtf8(text, getSystemCharset());
}

char16_t Text::toLowerChar(char16_t unit)
{
    const locale_t locale = caseLocale();
    if (locale == static_cast<locale_t>(nullptr))
        return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    const wint_t lowered = towlower_l(static_cast<wint_t>(unit), locale);
    // A lowered value that does not fit in 16 bits keeps the original unit.
    return lowered < 0x10000 ? static_cast<char16_t>(lowered) : unit;
}

bool Text::isWireSafeName(const std::string& name)
{
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x05 falls under the control-byte test; bytes 0x80 and above pass, so UTF-8 names are
        // accepted.
        if (c == '|' || c == '$' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string Text::utf8ToLower(const std::string& text)
{
    // '_' for an undecodable sequence lowers to itself.
    std::u16string wide = utf8ToWide(text);
    for (char16_t& unit : wide)
        unit = toLowerChar(unit);
    return wideToUtf8(wide);
}

std::string Text::toLower(const std::string& text)
{
    // The state is fetched once, so the whole string is lowered with one set of tables even if
    // initialize runs meanwhile.
    const std::shared_ptr<const State> state = currentState();
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        // The trail byte after a lead byte is skipped. A lead byte in the last position just ends
        // the loop.
        if (state->lead[b])
            ++i;
        else
            out[i] = static_cast<char>(state->lower[b]);
    }
    return out;
}

int Text::utf8CompareNoCase(const char* a, const char* b)
{
    const char* aEnd = a + std::strlen(a);
    const char* bEnd = b + std::strlen(b);
    // One lowered character; an undecodable sequence is the unit 0, the end is 0 too.
    auto next = [](const char*& p, const char* end) -> int {
        if (p >= end)
            return 0;
        char16_t unit = 0;
        const int n = utf8DecodeChar(p, end, unit);
        if (n < 0) {
            p += -n;
            return 0;
        }
        p += n;
        return toLowerChar(unit);
    };
    // Example: "abc" and "ABD" lower to equal units until 'c' (0x63) meets 'd' (0x64), so the
    // result is -1. If b ends first, its 0 makes the result positive.
    while (a < aEnd) {
        const int ua = next(a, aEnd);
        const int ub = next(b, bEnd);
        if (ua != ub)
            return ua - ub;
    }
    // a has ended: the result is 0 when b has ended too, otherwise minus b's next lowered unit.
    return 0 - next(b, bEnd);
}

void Text::initialize()
{
    const std::string locale = CodePage::userLocale();
    // The new state is built before the lock is taken, so its code-page conversions never hold up
    // readers.
    std::shared_ptr<const State> state = makeState(locale, CodePage::forLocale(locale));
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state = std::move(state);
}

std::string Text::getSystemCharset()
{
    return currentState()->systemCharset;
}

std::string Text::getAnsiCodePage()
{
    return currentState()->codePage;
}

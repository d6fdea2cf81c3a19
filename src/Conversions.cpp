/*
 * Turns numbers into decimal text through one string-stream template, and reads text back as
 * numbers in three ways: with strtol, with a digit-by-digit parser and with an input stream. The
 * port reader and the file-size reader add range checks on top of toInt and parseDigits.
 */
#include "Conversions.h"

#include <climits>
#include <cstdlib>
#include <sstream>

namespace {

template <typename T>
std::string streamed(T value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

std::string toString(int value) { return streamed(value); }
std::string toString(unsigned value) { return streamed(value); }
// A uint16_t would stream as a number anyway; widen so it can never be taken for a char.
std::string toString(uint16_t value) { return streamed(static_cast<unsigned>(value)); }
std::string toString(int64_t value) { return streamed(value); }
std::string toString(uint64_t value) { return streamed(value); }
std::string toString(long long value) { return streamed(value); }
std::string toString(unsigned long long value) { return streamed(value); }
std::string toString(double value) { return streamed(value); }
std::string toString(const char* value) { return value ? std::string(value) : std::string(); }

// atoi through strtol, clamped: glibc's atoi truncates an out-of-range long, which would
// turn "4294967296" into 0 and let it pass as a port.
int toInt(const char* text)
{
    if (!text)
        return 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

int toInt(const std::string& text)
{
    return toInt(text.c_str());
}

uint32_t toUInt16(const char* text)
{
    const int value = toInt(text);
    // Example: "70000" reads as 70000 and "-1" as -1. Both are out of range, so both give
    // 0xFFFFFFFF, while "8080" gives 8080. The 32-bit return type leaves room for that marker
    // outside every port value.
    return value >= 0 && value <= 65535 ? static_cast<uint32_t>(value) : 0xFFFFFFFFu;
}

uint32_t toUInt16(const std::string& text)
{
    return toUInt16(text.c_str());
}

std::optional<uint64_t> parseDigits(const std::string& text, uint64_t most)
{
    // An empty string is refused, as it holds no digit to read.
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit would go past most exactly when value > (most - digit) / 10, and this
        // form tests that without multiplying, so nothing wraps. Example with most 100: "100"
        // passes, as 10 is not above 10. "101" fails at its last digit, as 10 is above 9.
        if (value > (most - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> parseFileSize(const std::string& text)
{
    return parseDigits(text, MaxFileSize);
}

int64_t toInt64(const std::string& text)
{
    // Leading blanks are skipped and any text after the number is ignored, so "12abc" gives 12. No
    // digits, or a value beyond int64, sets failbit and gives 0.
    std::istringstream in(text);
    int64_t value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

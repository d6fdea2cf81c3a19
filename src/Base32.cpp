/*
 * Converts bytes to and from Base32 text, using an accumulator of bits. Whole 5-bit groups are
 * emitted as they fill, and whole bytes are taken back out on decoding.
 */
#include "Base32.h"

#include <cstdint>

namespace Base32
{
bool isAlphabet(const std::string& text)
{
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    }
    return true;
}

std::string encode(const void* data, size_t length)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    auto p = static_cast<const uint8_t*>(data);
    std::string text;
    // This is ceil(length * 8 / 5): each character carries 5 bits.
    text.reserve((length * 8 + 4) / 5);
    unsigned bits = 0;
    unsigned pending = 0;
    for (size_t i = 0; i < length; ++i) {
        bits = (bits << 8) | p[i];
        pending += 8;
        while (pending >= 5) {
            pending -= 5;
            text += Alphabet[(bits >> pending) & 0x1F];
        }
    }
    // Example: the byte 0xFF gives '7' (31) with 3 bits left. These are shifted up by 2 to give
    // 28, which is '4', so the result is "74".
    if (pending > 0)
        text += Alphabet[(bits << (5 - pending)) & 0x1F];
    return text;
}

std::string decode(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size() * 5 / 8);
    unsigned bits = 0;
    unsigned pending = 0;
    for (char c : text) {
        unsigned value;
        if (c >= 'A' && c <= 'Z')
            value = static_cast<unsigned>(c - 'A');
        else if (c >= '2' && c <= '7')
            value = static_cast<unsigned>(c - '2') + 26;
        else
            return {};
        // Only the low pending bits matter, so older bits shifting out of the unsigned value do no
        // harm. Example: decoding "74" gives 31 << 5 | 28 = 1020; taking 8 of its 10 bits yields
        // 0xFF, and 2 fill bits are dropped.
        bits = (bits << 5) | value;
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            bytes += static_cast<char>((bits >> pending) & 0xFF);
        }
    }
    return bytes;
}
} // namespace Base32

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
    if (pending > 0)
        text += Alphabet[(bits << (5 - pending)) & 0x1F];
    return text;
}
} // namespace Base32

/*
 * Stores a TTH as its 24 decoded bytes plus the three spare bits of the 39th Base32 character.
 * Text is checked for length and alphabet before decoding. Re-encoding puts the kept bits back
 * into the last character, so the text round-trips exactly.
 */
#include "share/PackedTTH.h"

#include <cstring>

#include "Base32.h"

namespace
{
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 24 bytes are 192 bits: 39 characters of 5 bits leave 3 over.
constexpr unsigned FillBits = TTHValue::Base32Length * 5 - PackedTTH::Size * 8;
// 39 × 5 = 195 bits, less 192 data bits, leaves 3, so the mask is 7.
constexpr unsigned FillMask = (1U << FillBits) - 1;
static_assert(FillBits == 3, "a TTH text is 39 characters for 24 bytes");

// A character known to be of the alphabet.
unsigned valueOf(char c)
{
    // 'A' to 'Z' give 0 to 25, and '2' to '7' give 26 to 31.
    return c >= 'A' ? static_cast<unsigned>(c - 'A') : static_cast<unsigned>(c - '2') + 26;
}
} // namespace

PackedTTH::PackedTTH(const TTHValue& tth)
{
    fromText(tth.toBase32());
}

bool PackedTTH::fromText(const std::string& text)
{
    if (text.size() != TTHValue::Base32Length || !Base32::isAlphabet(text))
        return false;
    const std::string bytes = Base32::decode(text);
    if (bytes.size() != Size)
        return false;
    std::memcpy(m_bytes.data(), bytes.data(), Size);
    // Keeps only the last character's low three bits, which the 24 bytes do not hold.
    m_fill = static_cast<uint8_t>(valueOf(text.back()) & FillMask);
    return true;
}

std::string PackedTTH::toText() const
{
    std::string text = Base32::encode(m_bytes.data(), Size);
    // Keeps the high two data bits of the encoded last character and puts the saved fill bits
    // below them. Example: with 'A' (0) and a fill of 5, the character becomes Alphabet[5], 'F'.
    text.back() = Alphabet[(valueOf(text.back()) & ~FillMask) | m_fill];
    return text;
}

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "TTHValue.h"

// A TTH in 25 bytes where a TTHValue holds its Base32 text on the heap (about 100 bytes
// in all): a large share keeps one per file and one in its TTH table. The text's last
// character carries three bits beyond the 24 bytes; they are kept as well, so that every
// text comes back exactly as it went in.
class PackedTTH
{
public:
    static constexpr size_t Size = 24;

    // The empty value (39 'A').
    PackedTTH() = default;
    explicit PackedTTH(const TTHValue& tth);

    // False, and nothing changed, unless the text is 39 characters of the Base32 alphabet.
    bool fromText(const std::string& text);
    std::string toText() const;
    TTHValue toTTHValue() const { return TTHValue(toText()); }

    bool operator==(const PackedTTH& other) const { return m_fill == other.m_fill && m_bytes == other.m_bytes; }
    bool operator!=(const PackedTTH& other) const { return !(*this == other); }
    bool operator<(const PackedTTH& other) const
    {
        return m_bytes != other.m_bytes ? m_bytes < other.m_bytes : m_fill < other.m_fill;
    }

private:
    std::array<uint8_t, Size> m_bytes {};
    uint8_t m_fill = 0;   // the low three bits of the last character
};

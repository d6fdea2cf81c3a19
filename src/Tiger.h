#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "BlockBuffer.h"

// The Tiger hash as Anderson and Biham first published it (not Tiger2): 64-byte blocks,
// a message end of 0x01, zero bytes and the bit length as a little-endian 64-bit word,
// and a 24-byte digest (the three state words, each little-endian).
class Tiger
{
public:
    static constexpr size_t DigestSize = 24;
    static constexpr size_t BlockSize = 64;
    using Digest = std::array<uint8_t, DigestSize>;

    Tiger();

    void update(const void* data, size_t length);
    // Ends the message and returns its digest; the object starts over afterwards.
    Digest finish();

    static Digest hash(const void* data, size_t length);

    // One-shot digest of prefix byte + data: the form every tree node takes, without
    // copying the data into a new buffer.
    static Digest hashWithPrefix(uint8_t prefix, const void* data, size_t length);
    // hashWithPrefix of `count` messages of `length` bytes each that follow one another in
    // memory (data + i * length); several are hashed side by side, which is much faster.
    static void hashConsecutiveWithPrefix(uint8_t prefix, const void* data, size_t length,
                                          size_t count, Digest* digests);

private:
    void reset();

    std::array<uint64_t, 3> m_state;
    BlockBuffer<BlockSize> m_buffer;
    uint64_t m_length;
};

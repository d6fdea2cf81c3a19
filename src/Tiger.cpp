#include "Tiger.h"

#include <algorithm>
#include <cstring>

namespace
{
using State = std::array<uint64_t, 3>;
using Words = std::array<uint64_t, 8>;
using Table = std::array<uint64_t, 1024>;

constexpr State InitialState = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0xF096A5B4C3B2E187ULL};

inline uint8_t byteOf(uint64_t word, unsigned index)
{
    return static_cast<uint8_t>(word >> (8 * index));
}

// One round: the four S-boxes are the quarters of the table.
inline void tigerRound(const uint64_t* t, uint64_t& a, uint64_t& b, uint64_t& c,
                       uint64_t x, uint64_t mul)
{
    c ^= x;
    a -= t[byteOf(c, 0)] ^ t[256 + byteOf(c, 2)] ^ t[512 + byteOf(c, 4)] ^ t[768 + byteOf(c, 6)];
    b += t[768 + byteOf(c, 1)] ^ t[512 + byteOf(c, 3)] ^ t[256 + byteOf(c, 5)] ^ t[byteOf(c, 7)];
    b *= mul;
}

inline void keySchedule(Words& x)
{
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ (~x[1] << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ (~x[4] >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ (~x[7] << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ (~x[2] >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

// The compression function (three passes with the key schedule between them, then the
// feed-forward) over several independent messages side by side: the rounds of one
// message wait on table loads, and interleaving other messages fills those waits.
// x holds each lane's block as eight little-endian words and is used up. Forced inline:
// as a call of its own it costs some 6 per cent of the hashing speed.
template <size_t Lanes>
[[gnu::always_inline]] inline void compressLanes(const uint64_t* t, State* state, Words* x)
{
    uint64_t a[Lanes] = {};
    uint64_t b[Lanes] = {};
    uint64_t c[Lanes] = {};
    for (size_t l = 0; l < Lanes; ++l) {
        a[l] = state[l][0];
        b[l] = state[l][1];
        c[l] = state[l][2];
    }
    auto round = [&](uint64_t* ra, uint64_t* rb, uint64_t* rc, unsigned word, uint64_t mul) {
        // Without the full unroll the lanes run through a loop and most of the gain is lost.
#pragma GCC unroll 16
        for (size_t l = 0; l < Lanes; ++l)
            tigerRound(t, ra[l], rb[l], rc[l], x[l][word], mul);
    };
    auto pass = [&](uint64_t* pa, uint64_t* pb, uint64_t* pc, uint64_t mul) {
        round(pa, pb, pc, 0, mul);
        round(pb, pc, pa, 1, mul);
        round(pc, pa, pb, 2, mul);
        round(pa, pb, pc, 3, mul);
        round(pb, pc, pa, 4, mul);
        round(pc, pa, pb, 5, mul);
        round(pa, pb, pc, 6, mul);
        round(pb, pc, pa, 7, mul);
    };
    pass(a, b, c, 5);
    for (size_t l = 0; l < Lanes; ++l)
        keySchedule(x[l]);
    pass(c, a, b, 7);
    for (size_t l = 0; l < Lanes; ++l)
        keySchedule(x[l]);
    pass(b, c, a, 9);
    for (size_t l = 0; l < Lanes; ++l) {
        state[l][0] ^= a[l];
        state[l][1] = b[l] - state[l][1];
        state[l][2] += c[l];
    }
}

// The S-boxes as the authors generate them: every entry starts as its index byte in all
// eight columns, then five passes of byte swaps steered by the state that Tiger's own
// compression (over the table as it stands) makes from this 64-byte text.
Table generateTable()
{
    Table table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = 0x0101010101010101ULL * (i & 0xFF);

    constexpr char Seed[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
    static_assert(sizeof(Seed) == 65, "the seed text is one 64-byte block");
    Words message{};
    for (unsigned i = 0; i < 64; ++i)
        message[i / 8] |= uint64_t{static_cast<uint8_t>(Seed[i])} << (8 * (i % 8));

    State state = InitialState;
    unsigned abc = 2;
    for (int pass = 0; pass < 5; ++pass) {
        for (unsigned i = 0; i < 256; ++i) {
            for (unsigned sb = 0; sb < 1024; sb += 256) {
                if (++abc == 3) {
                    abc = 0;
                    Words x = message;
                    compressLanes<1>(table.data(), &state, &x);
                }
                for (unsigned col = 0; col < 8; ++col) {
                    const size_t other = sb + byteOf(state[abc], col);
                    const uint64_t mask = uint64_t{0xFF} << (8 * col);
                    const uint64_t mine = table[sb + i] & mask;
                    const uint64_t theirs = table[other] & mask;
                    table[sb + i] = (table[sb + i] & ~mask) | theirs;
                    table[other] = (table[other] & ~mask) | mine;
                }
            }
        }
    }
    return table;
}

// Made once, on first use (about 1700 compressions, well under a millisecond), rather than
// while compiling: clang's constant evaluator gives up long before the table is done.
alignas(64) Table SBoxes;

void ensureSBoxes()
{
    static const bool ready = [] {
        SBoxes = generateTable();
        return true;
    }();
    (void)ready;
}

inline uint64_t loadLittleEndian(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void storeLittleEndian(uint8_t* p, uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, sizeof(v));
}

template <size_t Lanes>
inline void compressBlocks(State* state, const uint8_t* const* blocks)
{
    Words x[Lanes];
    for (size_t l = 0; l < Lanes; ++l) {
        for (unsigned i = 0; i < 8; ++i)
            x[l][i] = loadLittleEndian(blocks[l] + 8 * i);
    }
    compressLanes<Lanes>(SBoxes.data(), state, x);
}

inline void compressBlock(State& state, const uint8_t* block)
{
    compressBlocks<1>(&state, &block);
}

// The last 0 to 63 message bytes with the message end (0x01, zero bytes up to 56 mod 64,
// the message length in bits) as one or two blocks; returns the number of blocks.
size_t buildTail(uint8_t (&blocks)[2 * Tiger::BlockSize], const uint8_t* tail, size_t tailLength,
                 uint64_t totalLength)
{
    std::memset(blocks, 0, sizeof(blocks));
    std::memcpy(blocks, tail, tailLength);
    blocks[tailLength] = 0x01;
    const size_t count = tailLength < 56 ? 1 : 2;
    storeLittleEndian(blocks + count * Tiger::BlockSize - 8, totalLength * 8);
    return count;
}

Tiger::Digest digestOf(const State& state)
{
    Tiger::Digest digest;
    for (unsigned i = 0; i < 3; ++i)
        storeLittleEndian(digest.data() + 8 * i, state[i]);
    return digest;
}

// Digests of Lanes messages, each the prefix byte followed by `length` bytes; message l
// starts at data + l * length. Whole blocks are read straight from the data.
template <size_t Lanes>
void hashLanesWithPrefix(uint8_t prefix, const uint8_t* data, size_t length, Tiger::Digest* out)
{
    constexpr size_t Block = Tiger::BlockSize;
    State state[Lanes];
    const uint8_t* blocks[Lanes];
    uint8_t tails[Lanes][2 * Block];
    size_t tailBlocks = 0;
    for (size_t l = 0; l < Lanes; ++l)
        state[l] = InitialState;

    if (length + 1 < Block) {
        for (size_t l = 0; l < Lanes; ++l) {
            uint8_t message[Block];
            message[0] = prefix;
            std::memcpy(message + 1, data + l * length, length);
            tailBlocks = buildTail(tails[l], message, length + 1, length + 1);
        }
    } else {
        uint8_t first[Lanes][Block];
        for (size_t l = 0; l < Lanes; ++l) {
            first[l][0] = prefix;
            std::memcpy(first[l] + 1, data + l * length, Block - 1);
            blocks[l] = first[l];
        }
        compressBlocks<Lanes>(state, blocks);
        size_t offset = Block - 1;
        for (; length - offset >= Block; offset += Block) {
            for (size_t l = 0; l < Lanes; ++l)
                blocks[l] = data + l * length + offset;
            compressBlocks<Lanes>(state, blocks);
        }
        for (size_t l = 0; l < Lanes; ++l)
            tailBlocks = buildTail(tails[l], data + l * length + offset, length - offset, length + 1);
    }
    for (size_t i = 0; i < tailBlocks; ++i) {
        for (size_t l = 0; l < Lanes; ++l)
            blocks[l] = tails[l] + i * Block;
        compressBlocks<Lanes>(state, blocks);
    }
    for (size_t l = 0; l < Lanes; ++l)
        out[l] = digestOf(state[l]);
}

// Eight lanes measured fastest on x86-64 (about 1.4 times one lane).
constexpr size_t ParallelLanes = 8;
} // namespace

Tiger::Tiger()
{
    ensureSBoxes();
    reset();
}

void Tiger::reset()
{
    m_state = InitialState;
    m_buffer.clear();
    m_length = 0;
}

void Tiger::update(const void* data, size_t length)
{
    m_length += length;
    m_buffer.feed(static_cast<const uint8_t*>(data), length, [this](const uint8_t* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i)
            compressBlock(m_state, blocks + i * BlockSize);
    });
}

Tiger::Digest Tiger::finish()
{
    uint8_t tail[2 * BlockSize];
    const size_t count = buildTail(tail, m_buffer.data(), m_buffer.size(), m_length);
    for (size_t i = 0; i < count; ++i)
        compressBlock(m_state, tail + i * BlockSize);
    const Digest digest = digestOf(m_state);
    reset();
    return digest;
}

Tiger::Digest Tiger::hash(const void* data, size_t length)
{
    Tiger tiger;
    tiger.update(data, length);
    return tiger.finish();
}

Tiger::Digest Tiger::hashWithPrefix(uint8_t prefix, const void* data, size_t length)
{
    ensureSBoxes();
    Digest digest;
    hashLanesWithPrefix<1>(prefix, static_cast<const uint8_t*>(data), length, &digest);
    return digest;
}

void Tiger::hashConsecutiveWithPrefix(uint8_t prefix, const void* data, size_t length,
                                      size_t count, Digest* digests)
{
    ensureSBoxes();
    auto p = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + ParallelLanes <= count; i += ParallelLanes)
        hashLanesWithPrefix<ParallelLanes>(prefix, p + i * length, length, digests + i);
    for (; i < count; ++i)
        hashLanesWithPrefix<1>(prefix, p + i * length, length, digests + i);
}

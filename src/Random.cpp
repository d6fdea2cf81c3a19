/*
 * Produces 32-bit pseudo-random values from one process-wide 624-word state. seed() fills the
 * state, next() regenerates all words once each has been handed out, and next() scrambles each
 * word before returning it.
 */
#include "Random.h"

namespace {

constexpr int N = 624;
constexpr int M = 397;
constexpr uint32_t MatrixA = 0x9908b0dfu;
constexpr uint32_t UpperMask = 0x80000000u;
constexpr uint32_t LowerMask = 0x7fffffffu;

uint32_t g_state[N];
int g_index = N + 1;   // never seeded

void regenerate()
{
    for (int k = 0; k < N; ++k) {
        const uint32_t y = (g_state[k] & UpperMask) | (g_state[(k + 1) % N] & LowerMask);
        g_state[k] = g_state[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) ? MatrixA : 0u);
    }
    g_index = 0;
}

} // namespace

void Random::seed(uint32_t seed)
{
    g_state[0] = seed;
    for (int i = 1; i < N; ++i)
        g_state[i] = 69069u * g_state[i - 1];
    g_index = N;
}

uint32_t Random::next()
{
    // N + 1 marks a state never seeded; seed() sets N instead, so the following call regenerates
    // before reading.
    if (g_index == N + 1)
        seed(4357);
    if (g_index >= N)
        regenerate();
    uint32_t y = g_state[g_index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

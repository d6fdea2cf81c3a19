#pragma once

#include <cstdint>

// The engine's one Mersenne Twister (MT19937) with the 1998 reference seeding
// (word i = 69069 * word i-1). Process-wide and unlocked: only the engine thread uses it.
class Random
{
public:
    static void seed(uint32_t seed);
    // Seeds itself with 4357 when never seeded, so the first value is then 3510405877.
    static uint32_t next();
};

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/time.h>

// How fast a connection's queued output leaves, from samples its client takes every few
// seconds. A connection that keeps output queued yet takes almost none of it is as idle
// as a silent one: a crowd that asks once for something large and then reads a few bytes
// now and then would otherwise hold its places for good.
class OutputPace
{
public:
    // Enough samples for a window of four sample periods.
    static constexpr size_t Samples = 5;

    // `delivered`: bytes that have left the output in all; `queued`: output still waits.
    // Output seen empty starts the measure again: the peer took all we had.
    void sample(const timeval& now, uint64_t delivered, bool queued);
    // Output stayed queued at every sample over at least `window`, and less than
    // `floorPerSecond` bytes a second left over that span.
    bool isBelow(const timeval& now, uint64_t delivered, uint64_t floorPerSecond, const timeval& window) const;

private:
    struct Sample
    {
        int64_t timeUs = 0;
        uint64_t delivered = 0;
    };
    std::array<Sample, Samples> m_samples {};
    // Samples since the output was last seen empty (at most Samples kept), and where the
    // next one goes.
    size_t m_count = 0;
    size_t m_next = 0;
};

#pragma once

#include <cstdint>
#include <vector>

#include <sys/time.h>

// Bytes per second over the last minute, from events "n bytes moved at time t". The
// ring keeps the last ten one-second samples in which anything moved. Times come from
// the caller; no lock.
class SpeedMeter
{
public:
    struct Sample
    {
        timeval time {-1, 0};   // seconds -1: empty
        int64_t bytes = 0;

        bool isEmpty() const { return time.tv_sec == -1; }
    };

    static constexpr int RingSize = 10;

    SpeedMeter();

    void add(int64_t bytes, const timeval& time);
    uint64_t getSpeed(const timeval& now) const;

    // For tests and diagnostics.
    const std::vector<Sample>& ring() const { return m_ring; }
    int ringIndex() const { return m_index; }

private:
    std::vector<Sample> m_ring;
    int32_t m_index = 0;
    Sample m_previous;
    Sample m_current;
};

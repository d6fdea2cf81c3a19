/*
 * Adds bytes into one-second slots of a ring of ten and turns the slots of the last minute into a
 * rate. add() adds to the slot at m_index, or moves to the next slot and overwrites whatever that
 * one held. getSpeed() divides the sum of the recent slots by the time since the earliest of them.
 */
#include "SpeedMeter.h"

#include "TimeVal.h"

namespace
{
constexpr int64_t MicrosPerSecond = 1000000;
constexpr int64_t Minute = 60 * MicrosPerSecond;

// In 64 bits, so differences of any length never wrap.
int64_t microsBetween(const timeval& a, const timeval& b)
{
    return timevalToMicros(b) - timevalToMicros(a);
}
} // namespace

SpeedMeter::SpeedMeter()
    : m_ring(RingSize)
{
}

void SpeedMeter::add(int64_t bytes, const timeval& time)
{
    if (!m_current.isEmpty() && timevalEqual(m_current.time, time)) {
        m_current.bytes += bytes;
    } else {
        m_previous = m_current;
        m_current = Sample {time, bytes};
    }

    Sample& slot = m_ring[m_index];
    if (!slot.isEmpty()) {
        const int64_t d = microsBetween(slot.time, time);
        // A slot covers one second from its first sample. A time before that start (the clock
        // going back) also opens a new slot.
        if (d >= 0 && d < MicrosPerSecond) {
            slot.bytes += bytes;
            return;
        }
        m_index = (m_index + 1) % RingSize;
    }
    m_ring[m_index] = Sample {time, bytes};
}

uint64_t SpeedMeter::getSpeed(const timeval& now) const
{
    timeval oldest = now;
    int64_t sum = 0;
    int empty = 0;
    for (const Sample& sample : m_ring) {
        if (sample.isEmpty()) {
            ++empty;
            continue;
        }
        const int64_t d = microsBetween(sample.time, now);
        if (d < 0 || d > Minute)
            continue;
        sum += sample.bytes;
        if (microsBetween(sample.time, oldest) > 0)
            oldest = sample.time;
    }
    if (empty == RingSize)
        return 0;
    // Example: 3000 bytes, with the oldest slot 2 s ago, gives 3000 * 1000000 / 2000000 = 1500
    // bytes a second. A slot stamped at now itself gives a span of 0, which counts as one second.
    int64_t span = microsBetween(oldest, now);
    if (span == 0)
        span = MicrosPerSecond;
    return static_cast<uint64_t>(sum) * static_cast<uint64_t>(MicrosPerSecond) / static_cast<uint64_t>(span);
}

/*
 * Keeps a ring of timed delivered-byte samples while output stays queued, and judges whether
 * delivery since the oldest kept sample falls below a floor rate.
 */
#include "OutputPace.h"

namespace {
int64_t micros(const timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}
} // namespace

void OutputPace::sample(const timeval& now, uint64_t delivered, bool queued)
{
    // Output seen empty: clear the ring so measuring restarts.
    if (!queued) {
        m_count = 0;
        m_next = 0;
        return;
    }
    m_samples[m_next] = Sample {micros(now), delivered};
    m_next = (m_next + 1) % Samples;
    if (m_count < Samples)
        ++m_count;
}

bool OutputPace::isBelow(const timeval& now, uint64_t delivered, uint64_t floorPerSecond, const timeval& window) const
{
    if (m_count == 0)
        return false;
    // Until the ring is full the oldest sits at slot 0; once full, m_next points at it.
    const Sample& oldest = m_samples[m_count < Samples ? 0 : m_next];
    const int64_t spanUs = micros(now) - oldest.timeUs;
    if (spanUs < micros(window) || spanUs <= 0 || delivered < oldest.delivered)
        return false;
    // Whole bytes a second, without overflow for any span a connection can last.
    const long double rate = static_cast<long double>(delivered - oldest.delivered) * 1e6L / spanUs;
    return rate < static_cast<long double>(floorPerSecond);
}

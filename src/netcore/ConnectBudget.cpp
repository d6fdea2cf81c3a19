/*
 * Limits connection attempts over a sliding time span. Each limiter keeps the times of the
 * attempts it allowed, oldest first, and drops those a span old before every check. It refuses
 * when the count is at the limit. ConnectBudget keeps one such queue per key, at most maxKeys of
 * them; ConnectRate keeps a single one.
 */
#include "netcore/ConnectBudget.h"

#include <algorithm>

namespace {

// After a clock that went back the times kept say nothing about the span now: they go,
// rather than lock the key out until the clock has caught up.
template <typename Times>
void forgetExpired(Times& times, ConnectClock::time_point now, ConnectClock::duration span)
{
    if (!times.empty() && now < times.back())
        times.clear();
    // With a span of 10 s, times 0, 4 and 9 s, and now at 10 s, the 0 s entry goes (10 − 0 ≥ 10)
    // and two stay.
    while (!times.empty() && now - times.front() >= span)
        times.pop_front();
}

} // namespace

ConnectBudget::ConnectBudget(size_t perSpan, ConnectClock::duration span, size_t maxKeys)
    : m_perSpan(perSpan), m_span(span), m_maxKeys(std::max<size_t>(1, maxKeys))
{
}

void ConnectBudget::forgetBefore(Times& times, ConnectClock::time_point now) const
{
    forgetExpired(times, now, m_span);
}

bool ConnectBudget::take(const std::string& key, ConnectClock::time_point now)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (!makeRoom(now))
            return false;
        it = m_entries.emplace(key, Times()).first;
    }
    Times& times = it->second;
    forgetBefore(times, now);
    if (times.size() >= m_perSpan)
        return false;
    times.push_back(now);
    return true;
}

bool ConnectBudget::makeRoom(ConnectClock::time_point now)
{
    if (m_entries.size() < m_maxKeys)
        return true;
    // A new key only gets in when the map is below maxKeys, or when pruning frees a key whose
    // times have all expired. Keys that still hold times are never evicted.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        forgetBefore(it->second, now);
        it = it->second.empty() ? m_entries.erase(it) : std::next(it);
    }
    return m_entries.size() < m_maxKeys;
}

ConnectRate::ConnectRate(size_t perSpan, ConnectClock::duration span) : m_perSpan(perSpan), m_span(span) {}

void ConnectRate::forgetBefore(ConnectClock::time_point now)
{
    forgetExpired(m_taken, now, m_span);
}

bool ConnectRate::hasRoom(ConnectClock::time_point now)
{
    forgetBefore(now);
    return m_taken.size() < m_perSpan;
}

bool ConnectRate::take(ConnectClock::time_point now)
{
    if (!hasRoom(now))
        return false;
    m_taken.push_back(now);
    return true;
}

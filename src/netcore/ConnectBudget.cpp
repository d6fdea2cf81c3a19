#include "netcore/ConnectBudget.h"

#include <algorithm>

ConnectBudget::ConnectBudget(size_t perSpan, int64_t spanSeconds, size_t maxKeys)
    : m_perSpan(perSpan), m_span(spanSeconds), m_maxKeys(std::max<size_t>(1, maxKeys))
{
}

bool ConnectBudget::take(const std::string& key, int64_t now)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (!makeRoom(now))
            return false;
        it = m_entries.emplace(key, Entry {now, 0}).first;
    } else if (now - it->second.start >= m_span || now < it->second.start) {
        it->second = Entry {now, 0};
    }
    if (it->second.used >= m_perSpan)
        return false;
    ++it->second.used;
    return true;
}

bool ConnectBudget::makeRoom(int64_t now)
{
    if (m_entries.size() < m_maxKeys)
        return true;
    // A clock that went back ends every span, as in take().
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = now - it->second.start >= m_span || now < it->second.start ? m_entries.erase(it) : std::next(it);
    return m_entries.size() < m_maxKeys;
}

ConnectRate::ConnectRate(size_t perSpan, int64_t spanSeconds) : m_perSpan(perSpan), m_span(spanSeconds) {}

void ConnectRate::forgetBefore(int64_t now)
{
    // After a clock that went back the old times say nothing about the span now.
    if (!m_taken.empty() && now < m_taken.back())
        m_taken.clear();
    while (!m_taken.empty() && now - m_taken.front() >= m_span)
        m_taken.pop_front();
}

bool ConnectRate::hasRoom(int64_t now)
{
    forgetBefore(now);
    return m_taken.size() < m_perSpan;
}

bool ConnectRate::take(int64_t now)
{
    if (!hasRoom(now))
        return false;
    m_taken.push_back(now);
    return true;
}

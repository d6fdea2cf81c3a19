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
        makeRoom(now);
        it = m_entries.emplace(key, Entry {now, 0}).first;
    } else if (now - it->second.start >= m_span || now < it->second.start) {
        it->second = Entry {now, 0};
    }
    if (it->second.used >= m_perSpan)
        return false;
    ++it->second.used;
    return true;
}

void ConnectBudget::makeRoom(int64_t now)
{
    if (m_entries.size() < m_maxKeys)
        return;
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = now - it->second.start >= m_span ? m_entries.erase(it) : std::next(it);
    if (m_entries.size() < m_maxKeys)
        return;
    m_entries.erase(std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
    }));
}

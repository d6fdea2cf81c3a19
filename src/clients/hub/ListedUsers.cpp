#include "clients/hub/ListedUsers.h"

#include <algorithm>

ListedUsers::ListedUsers(size_t maxUsers) : m_maxUsers(std::max<size_t>(1, maxUsers)) {}

bool ListedUsers::add(const std::string& nick)
{
    if (nick.empty() || nick.size() > MaxNickBytes)
        return false;
    const uint64_t listing = ++m_listings;
    const auto [it, added] = m_listed.try_emplace(nick, listing);
    it->second = listing;
    m_order.emplace_back(listing, nick);
    if (added && m_listed.size() > m_maxUsers) {
        for (bool evicted = false; !evicted; m_order.pop_front()) {
            const auto oldest = m_listed.find(m_order.front().second);
            evicted = oldest != m_listed.end() && oldest->second == m_order.front().first;
            if (evicted)
                m_listed.erase(oldest);
        }
    }
    // Stale listings (users listed again, or gone) are dropped once they are as many as
    // the users, so the order costs at most twice the table.
    if (m_order.size() > 2 * std::max(m_listed.size(), m_maxUsers / 8)) {
        std::deque<std::pair<uint64_t, std::string>> live;
        for (auto& entry : m_order) {
            const auto found = m_listed.find(entry.second);
            if (found != m_listed.end() && found->second == entry.first)
                live.push_back(std::move(entry));
        }
        m_order.swap(live);
    }
    return true;
}

void ListedUsers::clear()
{
    m_listed.clear();
    m_order.clear();
}

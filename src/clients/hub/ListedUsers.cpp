#include "clients/hub/ListedUsers.h"

#include <algorithm>

ListedUsers::ListedUsers(size_t maxUsers) : m_maxUsers(std::max<size_t>(1, maxUsers)) {}

bool ListedUsers::add(const std::string& nick)
{
    if (nick.empty() || nick.size() > MaxNickBytes)
        return false;
    const auto found = m_index.find(nick);
    if (found != m_index.end()) {
        m_order.splice(m_order.end(), m_order, found->second);
        return true;
    }
    if (m_index.size() >= m_maxUsers) {
        m_index.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(nick);
    m_index.emplace(m_order.back(), std::prev(m_order.end()));
    return true;
}

void ListedUsers::remove(const std::string& nick)
{
    const auto found = m_index.find(nick);
    if (found == m_index.end())
        return;
    const auto position = found->second;
    m_index.erase(found);
    m_order.erase(position);
}

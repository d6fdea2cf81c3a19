#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

// The users the hub has listed to us ($NickList, $MyINFO) and not seen quit. Bounded by
// count and by the length of a nick, so a hub that lists made-up users costs at most
// maxUsers x MaxNickBytes of nicks; once full, the user listed longest ago makes room,
// so that users who join later are still noted.
class ListedUsers
{
public:
    // The widely used hubs refuse longer nicks (PtokaX cannot be set above 64).
    static constexpr size_t MaxNickBytes = 64;

    explicit ListedUsers(size_t maxUsers);

    // Notes the nick, or notes it again as listed last; false for an empty or over-long one.
    bool add(const std::string& nick);
    void remove(const std::string& nick);
    bool contains(const std::string& nick) const { return m_index.count(nick) != 0; }
    size_t size() const { return m_index.size(); }

private:
    size_t m_maxUsers;
    // Listed longest ago first; the index points into it.
    std::list<std::string> m_order;
    std::unordered_map<std::string_view, std::list<std::string>::iterator> m_index;
};

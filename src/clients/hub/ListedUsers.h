#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

// The users the hub has listed to us ($NickList, $MyINFO) and not seen quit. Bounded by
// count and by the length of a nick, so a hub that lists made-up users costs at most
// maxUsers x MaxNickBytes of nicks; once full, the user listed longest ago makes room,
// so that users who join later are still noted. A list of hundreds of thousands is taken
// in one loop turn: one allocation per nick at most.
class ListedUsers
{
public:
    // The widely used hubs refuse longer nicks (PtokaX cannot be set above 64).
    static constexpr size_t MaxNickBytes = 64;

    explicit ListedUsers(size_t maxUsers);

    // Notes the nick, or notes it again as listed last; false for an empty or over-long one.
    bool add(const std::string& nick);
    void remove(const std::string& nick) { m_listed.erase(nick); }
    bool contains(const std::string& nick) const { return m_listed.count(nick) != 0; }
    size_t size() const { return m_listed.size(); }
    void clear();

private:
    size_t m_maxUsers;
    // Each nick with the number of its last listing.
    std::unordered_map<std::string, uint64_t> m_listed;
    // Listings, oldest first; one whose number is no longer its nick's is stale.
    std::deque<std::pair<uint64_t, std::string>> m_order;
    uint64_t m_listings = 0;
};

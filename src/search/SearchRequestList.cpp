/*
 * Keeps the search queue as four FIFO lists of borrowed request pointers, plus a CHash index from
 * id to pointer and level, so that removal and send tracking can find the right list without
 * scanning every level. front() picks the next request in this order: level 0, then a request
 * holding a lower level's turn, then the oldest waiting download search once the page has had its
 * streak, and otherwise the first non-empty level. markSent() keeps that turn state up to date.
 * remove() clears the sent and turn pointers so that neither outlives a request that has left.
 * Both walks add to a visit counter.
 */
#include "search/SearchRequestList.h"

#include <algorithm>

#include "Log.h"
#include "search/SearchRequest.h"

namespace SearchRequestListInternal
{

SearchRequest* RequestQueue::front() const
{
    // push() adds at the head, so the tail holds the oldest request.
    return m_requests.empty() ? nullptr : m_requests.back();
}

SearchRequest* RequestQueue::pop()
{
    if (m_requests.empty())
        return nullptr;
    SearchRequest* oldest = m_requests.back();
    m_requests.pop_back();
    return oldest;
}

void RequestQueue::push(SearchRequest* request)
{
    m_requests.push_front(request);
}

void RequestQueue::remove(SearchRequest* request)
{
    // Walks the whole level, so the cost grows with the level's length.
    m_requests.remove(request);
}

std::vector<SearchRequest*> RequestQueue::listAhead(const SearchRequest* request) const
{
    // From the oldest (the tail) up to the request itself.
    std::vector<SearchRequest*> ahead;
    // With a null request, or one not in this level, the walk runs to the end and returns the
    // whole level.
    for (auto it = m_requests.rbegin(); it != m_requests.rend() && *it != request; ++it)
        ahead.push_back(*it);
    return ahead;
}

bool RequestQueue::contains(const SearchRequest* request) const
{
    return std::find(m_requests.begin(), m_requests.end(), request) != m_requests.end();
}

} // namespace SearchRequestListInternal

void SearchRequestList::add(SearchRequest* request, int level)
{
    if (!request || level < 0 || level >= Levels)
        return;
    // Ids are unique (the manager draws them so): a second entry would leave one unindexed.
    ASSERT(CHash<RequestInfo>::isValidKey(request->id.c_str()) && !m_index.contains(request->id.c_str()));
    m_levels[level].push(request);
    // The index keeps the level, so remove() and markSent() reach the right list directly.
    m_index.insert(request->id.c_str(), RequestInfo {request, level});
}

SearchRequest* SearchRequestList::front() const
{
    // A waiting level-0 request takes precedence over any turn, and over a lower request that
    // already holds one.
    if (SearchRequest* urgent = m_levels[0].front())
        return urgent;
    if (m_turnHolder)
        return m_turnHolder;
    // Only once the last page search has left: its window is never cut short for the turn.
    if (m_pagesInARow >= TurnAfter && !m_lastSent) {
        if (SearchRequest* waiting = oldestWaitingBelowPages())
            return waiting;
    }
    for (const auto& level : m_levels) {
        if (SearchRequest* request = level.front())
            return request;
    }
    return nullptr;
}

SearchRequest* SearchRequestList::oldestWaitingBelowPages() const
{
    for (int level = PageLevel + 1; level < Levels; ++level) {
        if (SearchRequest* request = m_levels[level].front())
            return request;
    }
    return nullptr;
}

void SearchRequestList::markSent(const SearchRequest* request)
{
    const auto it = m_index.find(request->id.c_str());
    // Sent again (in another form): still the same slot.
    if (it == m_index.end() || request == m_lastSent)
        return;
    m_lastSent = request;
    const int level = it->second.level;
    if (level == PageLevel) {
        // The streak grows only while something below the page waits; with nothing waiting there
        // is nobody to yield to, so it restarts at 0.
        m_pagesInARow = oldestWaitingBelowPages() ? m_pagesInARow + 1 : 0;
    } else if (level > PageLevel) {
        // The lower request sent on its turn stays at the front through its window, until remove()
        // clears m_turnHolder. Level-0 sends change neither the streak nor the turn.
        if (m_pagesInARow >= TurnAfter)
            m_turnHolder = it->second.request;
        m_pagesInARow = 0;
    }
}

SearchRequest* SearchRequestList::find(const std::string& id) const
{
    const auto it = m_index.find(id.c_str());
    return it == m_index.end() ? nullptr : it->second.request;
}

void SearchRequestList::remove(const std::string& id)
{
    const auto it = m_index.find(id.c_str());
    if (it == m_index.end())
        return;
    SearchRequest* request = it->second.request;
    m_levels[it->second.level].remove(request);
    m_index.erase(it);
    if (request == m_lastSent)
        m_lastSent = nullptr;
    if (request == m_turnHolder)
        m_turnHolder = nullptr;
}

std::vector<std::string> SearchRequestList::getRequestsAhead(const std::string& id) const
{
    std::vector<std::string> ids;
    const auto it = m_index.find(id.c_str());
    if (it == m_index.end())
        return ids;
    const int own = it->second.level;
    for (int level = 0; level <= own; ++level) {
        // Levels above its own are listed whole (a null stop means none), and its own level up to
        // the request. Example: 1 request on level 0, 3 on level 1 and 2 older on level 2 give 6
        // ids for a level-2 request.
        const SearchRequest* until = level == own ? it->second.request : nullptr;
        for (const SearchRequest* request : m_levels[level].listAhead(until))
            ids.push_back(request->id);
    }
    // Only the ids returned are counted, not the request itself.
    m_visited += ids.size();
    return ids;
}

std::vector<const SearchRequest*> SearchRequestList::inServiceOrder() const
{
    std::vector<const SearchRequest*> all;
    // size() only adds up the four list sizes.
    all.reserve(size());
    for (const auto& level : m_levels) {
        for (const SearchRequest* request : level.listAhead(nullptr))
            all.push_back(request);
    }
    m_visited += all.size();
    return all;
}

size_t SearchRequestList::size() const
{
    size_t total = 0;
    for (const auto& level : m_levels)
        total += level.size();
    return total;
}

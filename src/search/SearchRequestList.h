#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "CHash.h"

struct SearchRequest;

namespace SearchRequestListInternal
{
// One priority level of the search queue, oldest first in every answer.
class GeneralRequestList
{
public:
    virtual ~GeneralRequestList() = default;
    // The oldest request, or null.
    virtual SearchRequest* front() const = 0;
    // Removes and returns the oldest request (null when empty).
    virtual SearchRequest* pop() = 0;
    // Adds the request as the newest.
    virtual void push(SearchRequest* request) = 0;
    virtual void remove(SearchRequest* request) = 0;
    // The requests older than this one, oldest first; all of them when it is not here.
    virtual std::vector<SearchRequest*> listAhead(const SearchRequest* request) const = 0;
    virtual bool contains(const SearchRequest* request) const = 0;
    virtual size_t size() const = 0;
};

// The newest request at the head of one list.
class RequestQueue : public GeneralRequestList
{
public:
    SearchRequest* front() const override;
    SearchRequest* pop() override;
    void push(SearchRequest* request) override;
    void remove(SearchRequest* request) override;
    std::vector<SearchRequest*> listAhead(const SearchRequest* request) const override;
    bool contains(const SearchRequest* request) const override;
    size_t size() const override { return m_requests.size(); }

private:
    std::list<SearchRequest*> m_requests;
};
} // namespace SearchRequestListInternal

// The queue of searches: four priority levels, level 0 served first, and an index by id.
// It never owns a request.
//
// Level 0 (a stream waits for it) always comes first, and level 1 (the page's searches)
// before levels 2 and 3 (downloads' sources) as a rule. But a page that searches faster
// than the hub takes searches would keep every download from ever finding a source: once
// TurnAfter searches of level 1 went out in a row while one of levels 2 and 3 waited, the
// slot after the last of them goes to the oldest of those, which keeps the front through
// its window.
class SearchRequestList
{
public:
    static constexpr int Levels = 4;
    static constexpr int PageLevel = 1;
    static constexpr int TurnAfter = 1;

    struct RequestInfo
    {
        SearchRequest* request = nullptr;
        int level = 0;
    };

    SearchRequestList() = default;
    virtual ~SearchRequestList() = default;
    SearchRequestList(const SearchRequestList&) = delete;
    SearchRequestList& operator=(const SearchRequestList&) = delete;

    // Queues the request as the newest of its level; nothing for a level outside 0 to 3
    // or a null request. Its id must be new to the list.
    void add(SearchRequest* request, int level);
    // The request whose turn it is (the active one once it was sent); null when all
    // levels are empty.
    SearchRequest* front() const;
    // The request went out to the hub: it decides whose turn comes next.
    void markSent(const SearchRequest* request);
    SearchRequest* find(const std::string& id) const;
    void remove(const std::string& id);
    // The ids served before this one: all of the levels above its own, then the older
    // ones of its level, oldest first. Empty for an id that is not queued.
    std::vector<std::string> getRequestsAhead(const std::string& id) const;
    // Every request in the order they are served: level 0 first, oldest first.
    std::vector<const SearchRequest*> inServiceOrder() const;
    // Requests on all levels.
    size_t size() const;
    // Requests looked at by the walks so far: what an answer that walks the queue costs.
    uint64_t getVisitedCount() const { return m_visited; }

private:
    // The oldest request below the page's level.
    SearchRequest* oldestWaitingBelowPages() const;

    SearchRequestListInternal::RequestQueue m_levels[Levels];
    CHash<RequestInfo> m_index;
    mutable uint64_t m_visited = 0;
    // The last request sent, while it is queued (its window runs until it leaves).
    const SearchRequest* m_lastSent = nullptr;
    // A request below the page's level sent on its turn, while it is queued.
    SearchRequest* m_turnHolder = nullptr;
    // Page searches sent in a row while a request below them waited.
    int m_pagesInARow = 0;
};

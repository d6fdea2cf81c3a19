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
class SearchRequestList
{
public:
    static constexpr int Levels = 4;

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
    // The oldest request of the first level that has one; null when all are empty.
    SearchRequest* front() const;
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
    SearchRequestListInternal::RequestQueue m_levels[Levels];
    CHash<RequestInfo> m_index;
    mutable uint64_t m_visited = 0;
};

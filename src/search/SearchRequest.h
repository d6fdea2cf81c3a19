#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/Search.h"
#include "search/SearchResult.h"

// One search in the queue or the done list, with the answers it has collected. Owned by
// the search manager; the request list only points at it.
// MinSearchInterval in seconds, read now; values below 1 count as 1, since a search with
// no window or lifetime would be gone the moment the clock's second turns.
int64_t minSearchInterval();

struct SearchRequest
{
    // Window and lifetime come from the current MinSearchInterval.
    SearchRequest(const Search& query, bool repeats, const std::string& requestId);

    // In arrival order.
    std::vector<SearchResult> results;
    // Results received so far; taking results out does not lower it.
    int64_t count = 0;
    std::string id;
    // Unix seconds of the last send; 0 while not sent since it was queued.
    int64_t sent = 0;
    // How long after its send the search owns the answers (2 x MinSearchInterval).
    int64_t window = 0;
    // How long after its send it keeps its results (20 x MinSearchInterval).
    int64_t lifetime = 0;
    Search search;
    // A download's TTH search: queued again when it expires.
    bool autoRepeat = false;
};

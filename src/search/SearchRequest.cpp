/*
 * Builds a search request whose answer window and lifetime follow the MinSearchInterval setting,
 * which is read again for each new request and raised to at least one second.
 */
#include "search/SearchRequest.h"

#include "Settings.h"

int64_t minSearchInterval()
{
    const int64_t interval = Settings::getInstance()->get(Settings::IntSetting::MinSearchInterval);
    return interval < 1 ? 1 : interval;
}

SearchRequest::SearchRequest(const Search& query, bool repeats, const std::string& requestId)
    : id(requestId), search(query), autoRepeat(repeats)
{
    const int64_t interval = minSearchInterval();
    // With an interval of 5 s the window is 10 s and the lifetime 100 s; a setting of 0 or below
    // gives 2 s and 20 s.
    window = 2 * interval;
    lifetime = 20 * interval;
}

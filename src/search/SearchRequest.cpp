#include "search/SearchRequest.h"

#include "Settings.h"

SearchRequest::SearchRequest(const Search& query, bool repeats, const std::string& requestId)
    : id(requestId), search(query), autoRepeat(repeats)
{
    const int64_t interval = Settings::getInstance()->get(Settings::IntSetting::MinSearchInterval);
    window = 2 * interval;
    lifetime = 20 * interval;
}

#pragma once

class SearchResult;

// Told of every result that joins the active search, on the engine loop.
class SearchManagerListener
{
public:
    virtual ~SearchManagerListener() = default;
    virtual void onSearchResult(const SearchResult& result) = 0;
};

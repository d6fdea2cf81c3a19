#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// How many search answers may go out in one second, to one searcher and in all. A hub
// can name any address as an active searcher and send any number of searches: without
// a budget we would flood that address for it.
class AnswerBudget
{
public:
    static constexpr unsigned PerSearcher = 20;
    // Also bounds the searchers counted in one second.
    static constexpr unsigned Total = 200;

    // True, and counted, when one more answer to the searcher (an address, or a passive
    // searcher's nick) may go out in the second.
    bool take(const std::string& searcher, int64_t second);

private:
    int64_t m_second = -1;
    unsigned m_total = 0;
    std::unordered_map<std::string, unsigned> m_perSearcher;
};

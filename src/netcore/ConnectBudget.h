#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// How many connects one key (an address, a nick) may start in a span of time: whoever
// can send us requests may not aim us at one target without end. The table is bounded;
// when it is full the key whose span began first is forgotten.
class ConnectBudget
{
public:
    ConnectBudget(size_t perSpan, int64_t spanSeconds, size_t maxKeys);

    // True, and counted, when the key has a connect left at `now` (seconds).
    bool take(const std::string& key, int64_t now);
    size_t keyCount() const { return m_entries.size(); }

private:
    struct Entry
    {
        int64_t start = 0;
        size_t used = 0;
    };
    void makeRoom(int64_t now);

    size_t m_perSpan;
    int64_t m_span;
    size_t m_maxKeys;
    std::map<std::string, Entry> m_entries;
};

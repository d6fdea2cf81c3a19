#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

// How many connects one key (an address, a nick) may start in a span of time: whoever
// can send us requests may not aim us at one target without end. The table is bounded;
// a key is forgotten only once its span is over, so a table full of keys still within
// their span refuses new keys rather than give a recent one a fresh allowance.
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
    // False when every key is still within its span.
    bool makeRoom(int64_t now);

    size_t m_perSpan;
    int64_t m_span;
    size_t m_maxKeys;
    std::map<std::string, Entry> m_entries;
};

// How many connects all keys together may start in any span of time: a flood that names
// a new target every time still has us connect only so often.
class ConnectRate
{
public:
    ConnectRate(size_t perSpan, int64_t spanSeconds);

    // Whether take() would succeed at `now` (seconds).
    bool hasRoom(int64_t now);
    // True, and counted, when fewer than perSpan were taken in the span before `now`.
    bool take(int64_t now);

private:
    void forgetBefore(int64_t now);

    size_t m_perSpan;
    int64_t m_span;
    // When each connect in the span was taken, oldest first.
    std::deque<int64_t> m_taken;
};

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

// The clock of the connect bounds: steady, in fractions of a second, so that a bound of
// n a minute holds in every 60 s, not only between whole-second marks. Callers pass the
// time (tests their own).
using ConnectClock = std::chrono::steady_clock;

// How many connects one key (an address, a nick) may start in any span of time: whoever
// can send us requests may not aim us at one target without end. The table is bounded;
// a key is forgotten only once its last connect is a span old, so a table full of keys
// still within their span refuses new keys rather than give a recent one a fresh
// allowance.
class ConnectBudget
{
public:
    ConnectBudget(size_t perSpan, ConnectClock::duration span, size_t maxKeys);

    // True, and counted, when fewer than perSpan of the key's connects lie in the span
    // before `now`.
    bool take(const std::string& key, ConnectClock::time_point now);
    size_t keyCount() const { return m_entries.size(); }

private:
    // The key's connects within the span, oldest first (at most perSpan).
    using Times = std::deque<ConnectClock::time_point>;
    void forgetBefore(Times& times, ConnectClock::time_point now) const;
    // False when every key still has a connect within its span.
    bool makeRoom(ConnectClock::time_point now);

    size_t m_perSpan;
    ConnectClock::duration m_span;
    size_t m_maxKeys;
    std::map<std::string, Times> m_entries;
};

// How many connects all keys together may start in any span of time: a flood that names
// a new target every time still has us connect only so often.
class ConnectRate
{
public:
    ConnectRate(size_t perSpan, ConnectClock::duration span);

    // Whether take() would succeed at `now`.
    bool hasRoom(ConnectClock::time_point now);
    // True, and counted, when fewer than perSpan were taken in the span before `now`.
    bool take(ConnectClock::time_point now);

private:
    void forgetBefore(ConnectClock::time_point now);

    size_t m_perSpan;
    ConnectClock::duration m_span;
    // When each connect in the span was taken, oldest first.
    std::deque<ConnectClock::time_point> m_taken;
};

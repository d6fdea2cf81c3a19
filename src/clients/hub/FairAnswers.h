#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>

// Requests that several nicks make of us, answered in fair shares: a request waits its
// turn, and turns go round the nicks that wait, so that a nick gets a second answer only
// once every nick that waited before it got its first. All nicks together get at most
// `total` answers in any span (true sliding time), one nick at most `perNick`. A nick
// asks once however often it repeats itself; a request not repeated for `waitMs` is
// dropped. Times are milliseconds of one clock.
class FairAnswers
{
public:
    struct Limits
    {
        size_t perNick;
        size_t total;
        int64_t spanMs;
        // Nicks kept (waiting, or answered within the span); beyond these a new nick is refused.
        size_t maxNicks;
        int64_t waitMs;
    };

    explicit FairAnswers(const Limits& limits);

    // Notes a request of the nick; false when the table had no room for it.
    bool ask(const std::string& nick, int64_t nowMs);
    // The nick to answer now, counted as answered; empty when none may be answered now.
    // Requests for which `drop` is true are forgotten unanswered.
    std::string next(int64_t nowMs, const std::function<bool(const std::string&)>& drop);
    // When next() may have an answer again (ms), or -1 when no request waits.
    int64_t nextDue(int64_t nowMs);
    size_t waiting() const { return m_queue.size(); }
    // Every waiting request is forgotten.
    void clear();

private:
    // Turn, then answers so far (a nick yet without one goes first), then arrival.
    using Place = std::tuple<uint64_t, uint64_t, uint64_t>;
    struct Nick
    {
        // The turn of its next request: one after the turn of its last answer.
        uint64_t nextTurn = 0;
        uint64_t answers = 0;
        int64_t lastAsked = 0;
        // Its answers within the span, oldest first (at most perNick).
        std::deque<int64_t> recent;
        bool waiting = false;
        Place place;
    };

    void forgetOld(std::deque<int64_t>& times, int64_t nowMs) const;
    bool makeRoom(int64_t nowMs);
    void unqueue(Nick& nick);

    Limits m_limits;
    std::map<std::string, Nick> m_nicks;
    std::map<Place, std::string> m_queue;
    // The turn of the last answer: a nick that starts to ask joins at it.
    uint64_t m_turn = 0;
    uint64_t m_arrivals = 0;
    // All answers within the span, oldest first.
    std::deque<int64_t> m_answers;
};

/*
 * Hands out answers to nicks in a fair order, within a limit per nick and a limit in all over a
 * sliding span. ask registers a nick, removing an idle one when the table is full, and queues it
 * once under a place made of turn, answers so far and arrival number. next serves the first queued
 * nick that is still eligible and records the time. nextDue tells when next could serve someone.
 */
#include "clients/hub/FairAnswers.h"

#include <algorithm>

FairAnswers::FairAnswers(const Limits& limits) : m_limits(limits)
{
    // With 0, makeRoom would find no nick to remove, and no nick could ever ask.
    m_limits.maxNicks = std::max<size_t>(1, m_limits.maxNicks);
}

// The times must be pushed in non-decreasing order, so every expired one is at the front.
void FairAnswers::forgetOld(std::deque<int64_t>& times, int64_t nowMs) const
{
    // A clock that went back ends the span, too.
    while (!times.empty() && (nowMs - times.front() >= m_limits.spanMs || nowMs < times.front()))
        times.pop_front();
}

bool FairAnswers::ask(const std::string& nick, int64_t nowMs)
{
    auto it = m_nicks.find(nick);
    if (it == m_nicks.end()) {
        if (!makeRoom(nowMs))
            return false;
        it = m_nicks.emplace(nick, Nick {}).first;
    }
    Nick& entry = it->second;
    entry.lastAsked = nowMs;
    // A nick that is already waiting keeps its place; asking again only refreshes lastAsked.
    if (!entry.waiting) {
        entry.waiting = true;
        // If m_turn is 3, a nick served at turn 3 queues at turn 4, behind a new nick that queues
        // at (3, 0, n).
        entry.place = Place {std::max(m_turn, entry.nextTurn), entry.answers, ++m_arrivals};
        m_queue.emplace(entry.place, nick);
    }
    return true;
}

// A nick that neither waits nor had an answer within the span has nothing left to count.
bool FairAnswers::makeRoom(int64_t nowMs)
{
    if (m_nicks.size() < m_limits.maxNicks)
        return true;
    // Nicks whose wait has run out are taken out of the queue along the way. Only the first nick
    // found removable is erased.
    for (auto it = m_nicks.begin(); it != m_nicks.end(); ++it) {
        Nick& entry = it->second;
        if (entry.waiting && (nowMs - entry.lastAsked >= m_limits.waitMs || nowMs < entry.lastAsked))
            unqueue(entry);
        forgetOld(entry.recent, nowMs);
        if (!entry.waiting && entry.recent.empty()) {
            // Returning here avoids using the erased iterator.
            m_nicks.erase(it);
            return true;
        }
    }
    return false;
}

void FairAnswers::unqueue(Nick& nick)
{
    m_queue.erase(nick.place);
    nick.waiting = false;
}

std::string FairAnswers::next(int64_t nowMs, const std::function<bool(const std::string&)>& drop)
{
    forgetOld(m_answers, nowMs);
    if (m_answers.size() >= m_limits.total)
        return {};
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // The name is copied and the iterator advanced before unqueue erases this queue entry.
        const std::string name = it->second;
        Nick& entry = m_nicks.at(name);
        ++it;
        if (nowMs - entry.lastAsked >= m_limits.waitMs || nowMs < entry.lastAsked || drop(name)) {
            unqueue(entry);
            continue;
        }
        forgetOld(entry.recent, nowMs);
        // A nick at its limit keeps its place, so a nick behind it can still be served.
        if (entry.recent.size() >= m_limits.perNick)
            continue;
        unqueue(entry);
        m_turn = std::max(m_turn, std::get<0>(entry.place));
        entry.nextTurn = std::get<0>(entry.place) + 1;
        ++entry.answers;
        entry.recent.push_back(nowMs);
        m_answers.push_back(nowMs);
        return name;
    }
    return {};
}

int64_t FairAnswers::nextDue(int64_t nowMs)
{
    if (m_queue.empty())
        return -1;
    forgetOld(m_answers, nowMs);
    // Every answer slot is used, so the next is free when the oldest answer leaves the span.
    if (m_answers.size() >= m_limits.total)
        return m_answers.front() + m_limits.spanMs;
    int64_t due = -1;
    for (const auto& [place, name] : m_queue) {
        Nick& entry = m_nicks.at(name);
        forgetOld(entry.recent, nowMs);
        const int64_t free = entry.recent.size() < m_limits.perNick ? nowMs : entry.recent.front() + m_limits.spanMs;
        due = due < 0 ? free : std::min(due, free);
    }
    return due;
}

void FairAnswers::clear()
{
    // Only the queue is emptied; answer counts and recent times stay.
    for (auto& [place, name] : m_queue)
        m_nicks.at(name).waiting = false;
    m_queue.clear();
}

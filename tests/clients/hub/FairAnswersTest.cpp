#include "clients/hub/FairAnswers.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t Minute = 60000;
const FairAnswers::Limits Limits {4, 60, Minute, 4096, 2 * Minute};

// The answers over simulated time: requests come at their times, and waiting ones are
// answered whenever nextDue says, as the hub client's timer does.
class AnswerRun
{
public:
    explicit AnswerRun(const FairAnswers::Limits& limits = Limits) : m_answers(limits) {}

    void until(int64_t t)
    {
        for (int64_t due; (due = m_answers.nextDue(m_now)) >= 0 && due <= t;) {
            m_now = std::max(m_now, due);
            serve();
        }
        m_now = t;
    }
    void ask(const std::string& nick, int64_t t)
    {
        until(t);
        m_answers.ask(nick, t);
        if (!m_unanswered.count(nick) && !m_count.count(nick))
            m_unanswered.insert(nick);
        serve();
    }
    // (time, nick) of every answer.
    const std::vector<std::pair<int64_t, std::string>>& log() const { return m_log; }
    size_t answersOf(const std::string& nick) const { return m_count.count(nick) ? m_count.at(nick) : 0; }
    // Answers that went to a nick that had one while another had asked and had none.
    size_t unfair() const { return m_unfair; }
    // The most answers, for all nicks / for one, in any span ending at an answer.
    size_t mostInASpan(int64_t span, const std::string& nick = {}) const
    {
        size_t most = 0;
        for (size_t i = 0; i < m_log.size(); ++i) {
            size_t n = 0;
            for (size_t j = 0; j <= i; ++j)
                n += m_log[i].first - m_log[j].first < span && (nick.empty() || m_log[j].second == nick);
            most = std::max(most, n);
        }
        return most;
    }

private:
    void serve()
    {
        for (std::string nick; !(nick = m_answers.next(m_now, [](const std::string&) { return false; })).empty();) {
            if (m_count[nick] > 0 && !m_unanswered.empty())
                ++m_unfair;
            m_unanswered.erase(nick);
            ++m_count[nick];
            m_log.emplace_back(m_now, nick);
        }
    }

    FairAnswers m_answers;
    int64_t m_now = 0;
    std::vector<std::pair<int64_t, std::string>> m_log;
    std::map<std::string, size_t> m_count;
    std::set<std::string> m_unanswered;
    size_t m_unfair = 0;
};

// Floods of $RevConnectToMe, 20 a second, from one nick, five, 20 and 500 listed nicks,
// with a real user who asks at 10 s and again every minute: the answers keep the bound
// for all and for each nick in any minute, the real user is answered within two minutes
// of asking, and no nick gets a second answer while another waits for its first.
TEST(FairAnswersTest, floodingNicksShareTheAnswersWithAUserWhoWaits)
{
    struct Case
    {
        int nicks;
        int64_t realWithinMs;
    };
    // 500 nicks each asked before the real user: his turn comes after theirs.
    for (const Case& c : {Case {1, 1}, Case {5, 1}, Case {20, 2 * Minute}, Case {500, 10 * Minute}}) {
        SCOPED_TRACE(c.nicks);
        AnswerRun run;
        const int64_t end = 12 * Minute;
        int64_t realAsked = -1;
        for (int64_t t = 0, i = 0; t < end; t += 50, ++i) {
            run.ask("flood" + std::to_string(i % c.nicks), t);
            if (t >= 10000 && (t - 10000) % Minute == 0) {
                run.ask("real", t);
                if (realAsked < 0)
                    realAsked = t;
            }
        }
        run.until(end);
        const auto& log = run.log();
        const auto real = std::find_if(log.begin(), log.end(), [](const auto& a) { return a.second == "real"; });
        ASSERT_NE(real, log.end());
        EXPECT_LE(real->first - realAsked, c.realWithinMs);
        EXPECT_EQ(run.unfair(), 0u);
        EXPECT_LE(run.mostInASpan(Minute), Limits.total);
        EXPECT_LE(run.mostInASpan(Minute, "flood0"), Limits.perNick);
        // The bound is used, not only kept.
        EXPECT_GE(log.size(), 11 * std::min(Limits.total, Limits.perNick * c.nicks));
    }
}

// A request waits for its turn; a nick asks once however often it repeats itself, and a
// request not repeated is dropped after the wait.
TEST(FairAnswersTest, aRequestWaitsItsTurnOnceAndNotForEver)
{
    FairAnswers answers({1, 2, 1000, 8, 5000});
    const auto none = [](const std::string&) { return false; };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(answers.ask("a", 0));
    EXPECT_TRUE(answers.ask("b", 0));
    EXPECT_TRUE(answers.ask("c", 0));
    EXPECT_EQ(answers.waiting(), 3u);
    EXPECT_EQ(answers.next(0, none), "a");
    EXPECT_EQ(answers.next(0, none), "b");
    EXPECT_EQ(answers.next(0, none), "");   // two in the span for all
    EXPECT_EQ(answers.nextDue(0), 1000);
    EXPECT_EQ(answers.next(999, none), "");
    EXPECT_EQ(answers.next(1000, none), "c");
    EXPECT_EQ(answers.nextDue(1000), -1);
    // The repeats of a's burst were one request: it was answered, nothing of it waits.
    EXPECT_EQ(answers.next(5000, none), "");

    EXPECT_TRUE(answers.ask("d", 6000));
    EXPECT_TRUE(answers.ask("e", 6000));
    EXPECT_EQ(answers.next(6000, [](const std::string& nick) { return nick == "d"; }), "e");
    EXPECT_EQ(answers.waiting(), 0u);

    // Not repeated for the wait: dropped unanswered.
    EXPECT_TRUE(answers.ask("f", 7000));
    EXPECT_TRUE(answers.ask("g", 7000));
    EXPECT_TRUE(answers.ask("h", 7000));
    EXPECT_EQ(answers.next(7000, none), "f");
    EXPECT_TRUE(answers.ask("h", 9000));
    EXPECT_EQ(answers.next(12000, none), "h");
    EXPECT_EQ(answers.waiting(), 0u);
}

// The table is bounded: a new nick takes the place of one that neither waits nor had
// an answer within the span, and is refused while every place is in use.
TEST(FairAnswersTest, theTableOfNicksIsBounded)
{
    FairAnswers answers({1, 100, 1000, 2, 5000});
    const auto none = [](const std::string&) { return false; };
    EXPECT_TRUE(answers.ask("a", 0));
    EXPECT_TRUE(answers.ask("b", 0));
    EXPECT_FALSE(answers.ask("c", 0));
    EXPECT_EQ(answers.next(0, none), "a");
    EXPECT_FALSE(answers.ask("c", 500));   // a's answer is within the span
    EXPECT_TRUE(answers.ask("c", 1000));
    EXPECT_EQ(answers.next(1000, none), "b");
    EXPECT_EQ(answers.next(1000, none), "c");
}

} // namespace

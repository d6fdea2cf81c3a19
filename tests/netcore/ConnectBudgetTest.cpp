#include "netcore/ConnectBudget.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SlidingCount.h"

namespace {

// Times in whole seconds of the connect clock.
ConnectClock::time_point sec(int64_t seconds)
{
    return ConnectClock::time_point(std::chrono::seconds(seconds));
}

constexpr std::chrono::minutes minute(1);

TEST(ConnectBudgetTest, givesEachKeyItsShareASpanAndForgetsTheOldestWhenFull)
{
    ConnectBudget budget(3, minute, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.take("127.0.0.11", sec(100 + i))) << i;
    EXPECT_FALSE(budget.take("127.0.0.11", sec(159)));
    // Another key has its own share.
    EXPECT_TRUE(budget.take("127.0.0.12", sec(150)));
    // A new span from the first connect of the last one.
    EXPECT_TRUE(budget.take("127.0.0.11", sec(160)));
    EXPECT_FALSE(budget.take("127.0.0.11", sec(161)) && budget.take("127.0.0.11", sec(162)) && budget.take("127.0.0.11", sec(163)));

    // A clock that went back starts a new span rather than locking the key out.
    EXPECT_TRUE(budget.take("127.0.0.12", sec(10)));

    // Bounded: only a key whose span is over is forgotten to make room, never one still
    // within its span, however many other keys come.
    ConnectBudget small(1, minute, 2);
    EXPECT_TRUE(small.take("a", sec(0)));
    EXPECT_TRUE(small.take("b", sec(1)));
    EXPECT_FALSE(small.take("a", sec(2)));
    EXPECT_FALSE(small.take("c", sec(3)));
    EXPECT_EQ(small.keyCount(), 2u);
    EXPECT_FALSE(small.take("a", sec(4)));
    EXPECT_TRUE(small.take("c", sec(60)));   // a's span is over
    EXPECT_FALSE(small.take("a", sec(60)));  // b's is not: a waits
    EXPECT_FALSE(small.take("c", sec(60)));
    EXPECT_EQ(small.keyCount(), 2u);
}

// The victim's table entry outlives a crowd of other addresses in the same minute.
TEST(ConnectBudgetTest, aFullTableOfOtherKeysGivesNoFreshAllowance)
{
    ConnectBudget budget(8, minute, 4096);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(budget.take("victim", sec(100)));
    for (int i = 0; i < 4096; ++i)
        budget.take("other" + std::to_string(i), sec(101));
    EXPECT_EQ(budget.keyCount(), 4096u);
    EXPECT_FALSE(budget.take("victim", sec(159)));
    EXPECT_TRUE(budget.take("victim", sec(160)));
}

// All keys together: at most perSpan in any span, counted from each connect's own time.
TEST(ConnectBudgetTest, rateBoundsAllConnectsInAnySpan)
{
    ConnectRate rate(3, minute);
    EXPECT_TRUE(rate.take(sec(0)));
    EXPECT_TRUE(rate.take(sec(30)));
    EXPECT_TRUE(rate.take(sec(30)));
    EXPECT_FALSE(rate.hasRoom(sec(59)));
    EXPECT_FALSE(rate.take(sec(59)));
    EXPECT_TRUE(rate.take(sec(60)));   // the first one's minute is over
    EXPECT_FALSE(rate.take(sec(89)));
    EXPECT_TRUE(rate.hasRoom(sec(90)));
    // A clock that went back does not lock everything out.
    EXPECT_TRUE(rate.take(sec(10)));
}

using std::chrono::milliseconds;

ConnectClock::time_point at(milliseconds since)
{
    return ConnectClock::time_point(since);
}

size_t mostInAMinute(const std::vector<milliseconds>& times)
{
    return mostWithin(times, std::chrono::minutes(1));
}

// Requests paced in fractions of a second, against the bound for all and one key's: in
// no true 60 s window more than the bound, and what the bound allows is given (the
// count over the whole run is what a window that slides would give, not less).
TEST(ConnectBudgetTest, boundsHoldInEveryTrueMinuteAtSubSecondTimes)
{
    struct Flood
    {
        const char* name;
        milliseconds gap;    // between requests
        milliseconds offset; // of the first
        int count;
    };
    const Flood floods[] = {
        {"20 a second", milliseconds(50), milliseconds(0), 2400},
        {"200 a second, off the second", milliseconds(5), milliseconds(900), 24000},
        {"one every 0.7 s, off the second", milliseconds(700), milliseconds(900), 400},
        {"one every 7.9 s", milliseconds(7900), milliseconds(300), 60},
    };
    for (const Flood& flood : floods) {
        ConnectRate all(120, std::chrono::minutes(1));
        ConnectBudget one(8, std::chrono::minutes(1), 16);
        std::vector<milliseconds> allTaken;
        std::vector<milliseconds> oneTaken;
        for (int i = 0; i < flood.count; ++i) {
            const milliseconds now = flood.offset + flood.gap * i;
            if (all.take(at(now)))
                allTaken.push_back(now);
            if (one.take("127.0.0.11", at(now)))
                oneTaken.push_back(now);
        }
        const milliseconds span = flood.gap * (flood.count - 1);
        EXPECT_LE(mostInAMinute(allTaken), 120u) << flood.name;
        EXPECT_LE(mostInAMinute(oneTaken), 8u) << flood.name;
        // At least a full allowance in each whole minute of the run.
        const auto minutes = size_t(span / std::chrono::minutes(1));
        EXPECT_GE(allTaken.size(), std::min<size_t>(size_t(flood.count), 120 * minutes)) << flood.name;
        EXPECT_GE(oneTaken.size(), std::min<size_t>(size_t(flood.count), 8 * minutes)) << flood.name;
    }

    // Just short of a minute after a connect its place is still taken, in tenths of a second.
    ConnectRate rate(1, std::chrono::minutes(1));
    ConnectBudget budget(1, std::chrono::minutes(1), 4);
    EXPECT_TRUE(rate.take(at(milliseconds(10900))));
    EXPECT_TRUE(budget.take("a", at(milliseconds(10900))));
    EXPECT_FALSE(rate.hasRoom(at(milliseconds(70800))));
    EXPECT_FALSE(budget.take("a", at(milliseconds(70800))));
    EXPECT_TRUE(rate.take(at(milliseconds(70900))));
    EXPECT_TRUE(budget.take("a", at(milliseconds(70900))));
}

} // namespace

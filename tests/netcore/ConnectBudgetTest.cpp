#include "netcore/ConnectBudget.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ConnectBudgetTest, givesEachKeyItsShareASpanAndForgetsTheOldestWhenFull)
{
    ConnectBudget budget(3, 60, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.take("127.0.0.11", 100 + i)) << i;
    EXPECT_FALSE(budget.take("127.0.0.11", 159));
    // Another key has its own share.
    EXPECT_TRUE(budget.take("127.0.0.12", 150));
    // A new span from the first connect of the last one.
    EXPECT_TRUE(budget.take("127.0.0.11", 160));
    EXPECT_FALSE(budget.take("127.0.0.11", 161) && budget.take("127.0.0.11", 162) && budget.take("127.0.0.11", 163));

    // A clock that went back starts a new span rather than locking the key out.
    EXPECT_TRUE(budget.take("127.0.0.12", 10));

    // Bounded: only a key whose span is over is forgotten to make room, never one still
    // within its span, however many other keys come.
    ConnectBudget small(1, 60, 2);
    EXPECT_TRUE(small.take("a", 0));
    EXPECT_TRUE(small.take("b", 1));
    EXPECT_FALSE(small.take("a", 2));
    EXPECT_FALSE(small.take("c", 3));
    EXPECT_EQ(small.keyCount(), 2u);
    EXPECT_FALSE(small.take("a", 4));
    EXPECT_TRUE(small.take("c", 60));   // a's span is over
    EXPECT_FALSE(small.take("a", 60));  // b's is not: a waits
    EXPECT_FALSE(small.take("c", 60));
    EXPECT_EQ(small.keyCount(), 2u);
}

// The victim's table entry outlives a crowd of other addresses in the same minute.
TEST(ConnectBudgetTest, aFullTableOfOtherKeysGivesNoFreshAllowance)
{
    ConnectBudget budget(8, 60, 4096);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(budget.take("victim", 100));
    for (int i = 0; i < 4096; ++i)
        budget.take("other" + std::to_string(i), 101);
    EXPECT_EQ(budget.keyCount(), 4096u);
    EXPECT_FALSE(budget.take("victim", 159));
    EXPECT_TRUE(budget.take("victim", 160));
}

// All keys together: at most perSpan in any span, counted from each connect's own time.
TEST(ConnectBudgetTest, rateBoundsAllConnectsInAnySpan)
{
    ConnectRate rate(3, 60);
    EXPECT_TRUE(rate.take(0));
    EXPECT_TRUE(rate.take(30));
    EXPECT_TRUE(rate.take(30));
    EXPECT_FALSE(rate.hasRoom(59));
    EXPECT_FALSE(rate.take(59));
    EXPECT_TRUE(rate.take(60));   // the first one's minute is over
    EXPECT_FALSE(rate.take(89));
    EXPECT_TRUE(rate.hasRoom(90));
    // A clock that went back does not lock everything out.
    EXPECT_TRUE(rate.take(10));
}

} // namespace

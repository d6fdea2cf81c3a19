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

    // Bounded: the key whose span began first goes to make room.
    ConnectBudget small(1, 60, 2);
    EXPECT_TRUE(small.take("a", 0));
    EXPECT_TRUE(small.take("b", 1));
    EXPECT_FALSE(small.take("a", 2));
    EXPECT_TRUE(small.take("c", 3));
    EXPECT_EQ(small.keyCount(), 2u);
    EXPECT_TRUE(small.take("a", 4));   // forgotten, so counted afresh
    EXPECT_FALSE(small.take("c", 5));
}

} // namespace

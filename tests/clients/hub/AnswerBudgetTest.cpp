#include "clients/hub/AnswerBudget.h"

#include <string>

#include <gtest/gtest.h>

// 20,000 searches naming one address once took 198,031 datagrams: per second, one
// searcher gets 20 answers and all searchers together 200.
TEST(AnswerBudgetTest, boundsAnswersPerSearcherAndInAllEachSecond)
{
    AnswerBudget budget;
    unsigned toVictim = 0;
    for (int i = 0; i < 20000; ++i)
        toVictim += budget.take("127.10.0.1", 100) ? 1 : 0;
    EXPECT_EQ(toVictim, 20u);

    unsigned inAll = toVictim;
    for (int i = 0; i < 1000; ++i)
        inAll += budget.take("127.10.1." + std::to_string(i), 100) ? 1 : 0;
    EXPECT_EQ(inAll, 200u);

    // A new second, a new budget.
    EXPECT_TRUE(budget.take("127.10.0.1", 101));
}

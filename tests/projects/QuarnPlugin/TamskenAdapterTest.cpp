// The engine thread's life as the module sees it: stop at de-initialisation, a new
// start after re-initialisation, and workers that never outlive the module.
#include <algorithm>

#include <gtest/gtest.h>

#include "PluginFixture.h"

class TamskenAdapterTest : public PluginFixture
{
protected:
    // Starts the engine from a new page and waits for the answer; the statuses it heard.
    std::vector<int> startEngine(NPP* page)
    {
        *page = open();
        Calls heard = subscribe(*page);
        Calls answered = newCalls();
        EXPECT_TRUE(call(*page, "getTamskenInfo", {function(answered)}).boolean);
        EXPECT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); }));
        m_browser.drain();
        return statuses(heard);
    }
};

TEST_F(TamskenAdapterTest, shutdownStopsTheEngineAndInitializeStartsAFreshOne)
{
    const std::vector<int> startSteps{0, 4, 5, 6, 7, 8, 9, 1};
    for (int round = 0; round < 3; ++round) {
        NPP page = nullptr;
        EXPECT_EQ(startEngine(&page), startSteps) << "round " << round;
        Calls heard = subscribe(page);
        // Global de-initialisation stops the engine: Exit_Started, then Exit_Finished.
        shutdownPlugin();
        m_browser.drain();
        bool onMainThread = false;
        EXPECT_EQ(statuses(heard, &onMainThread), (std::vector<int>{2, 3})) << "round " << round;
        EXPECT_TRUE(onMainThread);
        close(page);
        // The same process initialises the library again: a new adapter, a new engine.
        SetUp();
    }
}

TEST_F(TamskenAdapterTest, shutdownWithoutAnEngineReportsNothing)
{
    NPP page = open();
    Calls heard = subscribe(page);
    shutdownPlugin();
    m_browser.drain();
    EXPECT_TRUE(heard->empty());
}

TEST_F(TamskenAdapterTest, shutdownEndsWaitingWorkersWithoutCallbacks)
{
    NPP page = open();
    Calls answered = newCalls();
    call(page, "getTamskenInfo", {function(answered)});
    // At once, before the worker's first check: it must be woken and joined, not left behind.
    shutdownPlugin();
    m_browser.drain();
    close(page);
    m_browser.drain();
    EXPECT_TRUE(answered->empty());
}

TEST_F(TamskenAdapterTest, closingThePageWhileTheEngineStartsLeavesItRunningForTheNext)
{
    NPP first = open();
    Calls answered = newCalls();
    call(first, "getTamskenInfo", {function(answered)});
    close(first);
    NPP second = nullptr;
    const std::vector<int> heard = startEngine(&second);
    // The engine the first page started is the one the second page gets: at most one start.
    EXPECT_LE(std::count(heard.begin(), heard.end(), 0), 1);
    EXPECT_TRUE(answered->empty());
}

/*
 * Exercises Thread through GatedThread, whose run counts itself, tracks how many runs overlap and
 * then blocks until the test opens its gate. Each test closes the gate, starts a run, waits until
 * the run has been counted, and then probes join, a second start or setPriority while the run is
 * known to be in progress. The test thread reads the atomic counters while the run writes them,
 * and the destructor's join keeps the run from outliving them.
 */
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <sched.h>
#include <thread>

#include <gtest/gtest.h>

#include "Exception.h"
#include "WaitFor.h"

namespace {

// A run that holds until the test opens its gate, counting how many runs overlap.
class GatedThread : public Thread
{
public:
    std::atomic<bool> gateOpen{true};
    std::atomic<int> runs{0};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> policy{-1};
    std::atomic<bool> throwInRun{false};

    ~GatedThread() override { join(); }

protected:
    void run() override
    {
        const int now = ++active;
        int seen = maxActive.load();
        // Raises maxActive to now unless it already holds as much. A failed compare_exchange_weak
        // reloads seen, so the loop ends once the swap lands or another run has stored a value at
        // least as high.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        waitFor([this] { return gateOpen.load(); });
        // This is read after the gate so that a priority set while the run was held shows here;
        // with 0 the call reports the calling thread.
        policy = sched_getscheduler(0);
        --active;
        if (throwInRun)
            throw Exception("failed in run");
    }
};

} // namespace

TEST(ThreadTest, joinWaitsForTheRunToEnd)
{
    GatedThread thread;
    thread.gateOpen = false;
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.runs == 1; }));
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        thread.join();
        joined = true;
    });
    EXPECT_FALSE(waitFor([&] { return joined.load(); }, std::chrono::milliseconds(50)));
    thread.gateOpen = true;
    joiner.join();
    EXPECT_TRUE(joined.load());
    EXPECT_EQ(thread.active, 0);
    thread.join();   // nothing held any more: returns at once
}

TEST(ThreadTest, startWaitsForThePreviousRunOfTheSameObject)
{
    GatedThread thread;
    thread.gateOpen = false;
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.runs == 1; }));
    std::atomic<bool> restarted{false};
    std::thread starter([&] {
        thread.start();
        restarted = true;
    });
    // Give a start that does not wait the chance to show itself by a second run.
    EXPECT_FALSE(waitFor([&] { return thread.runs == 2; }, std::chrono::milliseconds(100)));
    EXPECT_FALSE(restarted.load());
    thread.gateOpen = true;
    starter.join();
    thread.join();
    EXPECT_EQ(thread.runs, 2);
    EXPECT_EQ(thread.maxActive, 1);
}

TEST(ThreadTest, idlePriorityMakesTheThreadSchedIdle)
{
    GatedThread thread;
    EXPECT_FALSE(thread.setPriority(Thread::PriorityIdle));   // no thread yet
    thread.gateOpen = false;
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.runs == 1; }));
    EXPECT_TRUE(thread.setPriority(Thread::PriorityIdle));
    thread.gateOpen = true;
    thread.join();
    EXPECT_EQ(thread.policy, SCHED_IDLE);
}

TEST(ThreadTest, anExceptionInRunEndsOnlyThatThread)
{
    GatedThread thread;
    thread.throwInRun = true;
    thread.start();
    thread.join();
    EXPECT_EQ(thread.runs, 1);
}

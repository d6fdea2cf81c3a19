/*
 * Checks that Singleton<T> builds exactly one instance when several threads reach getInstance at
 * once. It also checks how the three calls work together: peekInstance reads the current instance
 * without making one, getInstance builds it on first use and returns the same pointer after that,
 * and destroyInstance deletes it so the next getInstance builds a fresh one. Each test uses its
 * own Probe type, so its static counters and instance start at zero.
 */
#include "Singleton.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// Counts its constructions and destructions; the constructor yields a while so that
// threads racing through an unguarded first use would each make one. One type per test,
// so each starts without an instance.
template <int Tag>
class Probe : public Singleton<Probe<Tag>>
{
public:
    static inline std::atomic<int> made {0};
    static inline std::atomic<int> gone {0};
    ~Probe() override { ++gone; }

private:
    // The constructor is private, so this friend declaration is what lets the Singleton base
    // construct the probe.
    friend class Singleton<Probe<Tag>>;
    Probe()
    {
        ++made;
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
    }
};
using Raced = Probe<1>;
using Counted = Probe<2>;
} // namespace

TEST(SingletonTest, threadsRacingThroughFirstUseShareOneInstance)
{
    constexpr int Threads = 8;
    std::atomic<bool> go {false};
    std::atomic<int> ready {0};
    std::vector<Raced*> seen(Threads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        // i is captured by value because the loop variable changes before the threads run.
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            seen[i] = Raced::getInstance();
        });
    }
    // Every thread checks in before any may go on, so all eight are parked on go and call
    // getInstance as close together as possible.
    while (ready.load() != Threads)
        std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    // One construction across eight callers shows the first use is guarded, and the seen pointers
    // confirm that they all share it.
    EXPECT_EQ(Raced::made.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (Raced* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(Raced::peekInstance(), seen[0]);
    Raced::destroyInstance();
}

TEST(SingletonTest, peekNeverCreatesAndDestroyLeavesRoomForAFreshInstance)
{
    Counted::destroyInstance();   // none yet: nothing to delete
    EXPECT_EQ(Counted::gone.load(), 0);
    EXPECT_EQ(Counted::peekInstance(), nullptr);
    EXPECT_EQ(Counted::made.load(), 0);

    Counted* first = Counted::getInstance();
    EXPECT_EQ(Counted::getInstance(), first);
    EXPECT_EQ(Counted::peekInstance(), first);
    EXPECT_EQ(Counted::made.load(), 1);

    Counted::destroyInstance();
    EXPECT_EQ(Counted::gone.load(), 1);
    EXPECT_EQ(Counted::peekInstance(), nullptr);

    ASSERT_NE(Counted::getInstance(), nullptr);
    EXPECT_EQ(Counted::made.load(), 2);
    EXPECT_EQ(Counted::peekInstance(), Counted::getInstance());
    Counted::destroyInstance();
    EXPECT_EQ(Counted::gone.load(), 2);
}

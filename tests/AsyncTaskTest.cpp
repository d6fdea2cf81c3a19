// Two-loop tasks over two real loops on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "netcore/LoopThread.h"

using looptest::FunctionTask;
using looptest::LoopThread;

namespace
{
// What ran where, in order; shared by the threads.
class Journal
{
public:
    // Records the step with the calling thread's id, so tests can check on which loop each step
    // ran.
    void add(const std::string& step)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({step, std::this_thread::get_id()});
    }
    std::vector<std::pair<std::string, std::thread::id>> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so callers can read it while other threads keep
        // adding.
        return m_entries;
    }
    bool has(const std::string& step)
    {
        for (const auto& e : entries())
            if (e.first == step)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_entries;
};

// Logs every step of the task and its deletion. execute can throw, to test that the steps after it
// still run.
class FullTask : public AsyncTask
{
public:
    FullTask(Poller* main, Poller* worker, Journal& journal, bool throwInExecute = false)
        : AsyncTask(main, worker), m_journal(journal), m_throw(throwInExecute)
    {
    }
    ~FullTask() override { m_journal.add("deleted"); }

protected:
    void preExecute() override { m_journal.add("pre"); }
    void execute() override
    {
        m_journal.add("execute");
        m_result = 42;   // read back on the main loop after the hand-over
        if (m_throw)
            throw std::runtime_error("hash failed");
    }
    void postExecute() override { m_journal.add("post " + std::to_string(m_result)); }

private:
    Journal& m_journal;
    bool m_throw;
    int m_result = 0;
};

// Overrides only execute, so its journal holds just the work and the deletion.
class ExecuteOnlyTask : public AsyncTask
{
public:
    ExecuteOnlyTask(Poller* main, Poller* worker, Journal& journal) : AsyncTask(main, worker), m_journal(journal) {}
    ~ExecuteOnlyTask() override { m_journal.add("deleted"); }

protected:
    void execute() override { m_journal.add("execute"); }

private:
    Journal& m_journal;
};
} // namespace

// Expected order: pre on the main loop, execute on the worker, then post and deletion back on the
// main loop. post sees the 42 that execute stored.
TEST(AsyncTaskTest, stepsAlternateBetweenTheTwoLoops)
{
    LoopThread main, worker;
    Journal journal;
    (new FullTask(&main.poller, &worker.poller, journal))->start();
    ASSERT_TRUE(waitFor([&] { return journal.has("deleted"); }));
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("pre"), main.id));
    EXPECT_EQ(entries[1], std::make_pair(std::string("execute"), worker.id));
    EXPECT_EQ(entries[2], std::make_pair(std::string("post 42"), main.id));
    EXPECT_EQ(entries[3], std::make_pair(std::string("deleted"), main.id));
}

TEST(AsyncTaskTest, preExecuteWaitsForTheWorkerLoopsEarlierJob)
{
    LoopThread main, worker;
    Journal journal;
    std::atomic<bool> release {false};
    // Keeps the worker loop busy until release is set, so anything start() queues on the worker
    // waits behind this job.
    worker.poller.post(new FunctionTask([&] {
        journal.add("job started");
        while (!release)
            std::this_thread::yield();
        journal.add("job done");
    }));
    ASSERT_TRUE(waitFor([&] { return journal.has("job started"); }));
    (new FullTask(&main.poller, &worker.poller, journal))->start();
    // Whatever start() handed to the main loop directly would have run before this marker.
    std::atomic<bool> marker {false};
    main.poller.post(new FunctionTask([&] { marker = true; }));
    ASSERT_TRUE(waitFor([&] { return marker.load(); }));
    // pre has not run although the main loop is idle, so start() reaches the main loop only by way
    // of the worker.
    EXPECT_FALSE(journal.has("pre"));
    release = true;
    ASSERT_TRUE(waitFor([&] { return journal.has("deleted"); }));
    const auto entries = journal.entries();
    // Six steps: job started, job done, pre, execute, post 42 and deleted, with pre coming only
    // after the job ended.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1].first, "job done");
    EXPECT_EQ(entries[2].first, "pre");
}

TEST(AsyncTaskTest, taskOverridingOnlyExecuteIsDeletedOnTheMainLoop)
{
    LoopThread main, worker;
    Journal journal;
    (new ExecuteOnlyTask(&main.poller, &worker.poller, journal))->start();
    ASSERT_TRUE(waitFor([&] { return journal.has("deleted"); }));
    const auto entries = journal.entries();
    // Two entries: execute on the worker, then deletion on the main loop, even without a post
    // step.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, worker.id);
    EXPECT_EQ(entries[1].second, main.id);
}

TEST(AsyncTaskTest, throwingWorkStillEndsOnTheMainLoop)
{
    LoopThread main, worker;
    Journal journal;
    (new FullTask(&main.poller, &worker.poller, journal, true))->start();
    ASSERT_TRUE(waitFor([&] { return journal.has("deleted"); }));
    // The value stored before the throw still reaches postExecute.
    EXPECT_TRUE(journal.has("post 42"));
}

TEST(AsyncTaskTest, manyTasksInFlightAllFinish)
{
    LoopThread main, worker;
    Journal journal;
    for (int i = 0; i < 200; ++i)
        (new ExecuteOnlyTask(&main.poller, &worker.poller, journal))->start();
    // Each task logs execute and deleted, so 200 tasks finish at 400 entries.
    ASSERT_TRUE(waitFor([&] { return journal.entries().size() == 400; }));
}

// The engine stopping while a task works: a loop that ends with one of the task's steps
// still queued frees the task, and the steps after it never run.
TEST(AsyncTaskTest, aLoopThatEndsBeforeAStepFreesTheTask)
{
    enum Loop { Main, Worker };
    struct Case
    {
        const char* moment;
        std::vector<Loop> turns;   // loop turns taken before one loop ends
        Loop ends;
        std::vector<std::string> steps;
    };
    // In case one, the worker's turn passes the task to the main loop, whose turn runs pre and
    // queues execute; the worker then ends and the task is freed without running execute. In case
    // two, one more worker turn runs execute, then the main loop ends before post, so only
    // deletion follows.
    const std::vector<Case> cases = {
        {"the worker ends before the work", {Worker, Main}, Worker, {"pre", "deleted"}},
        {"the main loop ends before the outcome", {Worker, Main, Worker}, Main, {"pre", "execute", "deleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        Journal journal;
        // Loops without threads: a turn runs what was posted to the loop, then returns.
        std::unique_ptr<Poller> loops[] = {std::make_unique<Poller>(), std::make_unique<Poller>()};
        (new FullTask(loops[Main].get(), loops[Worker].get(), journal))->start();
        for (const Loop turn : c.turns)
            loops[turn]->run();
        // Destroying the loop frees the task still queued on it, which logs deleted. The other
        // loop goes at the end of the iteration.
        loops[c.ends].reset();
        std::vector<std::string> steps;
        for (const auto& entry : journal.entries())
            steps.push_back(entry.first);
        EXPECT_EQ(steps, c.steps);
    }
}

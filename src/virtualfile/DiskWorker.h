#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "Thread.h"

class Poller;

// Disk work (chunk writes, data flushes, list saves) on a thread of its own, so that a
// slow disk never holds the engine loop; each job's outcome then runs on the loop. Jobs
// run one at a time in the order given, and their outcomes come back in that order. Until
// start() (tests, a stopped engine) a job and its outcome run at once on the caller's thread.
class DiskWorker : private Thread
{
public:
    using Work = std::function<void()>;

    DiskWorker() = default;
    ~DiskWorker() override;

    // From now on jobs run on the thread and their outcomes on this loop.
    void start(Poller* loop);
    // Runs every job given so far, then their outcomes here, and goes back to running
    // jobs at once. The loop's thread.
    void stop();
    bool isStarted() const { return m_loop != nullptr; }
    // The loop of the outcomes; null until start().
    Poller* getLoop() const { return m_loop; }

    // `job` on the disk thread, then `outcome` on the loop. Loop thread.
    void submit(Work job, Work outcome);
    // Runs the outcomes that are ready. The loop's thread.
    void runOutcomes();

private:
    class OutcomeTask;

    void run() override;

    Poller* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<Work, Work>> m_jobs;
    std::vector<Work> m_outcomes;
    bool m_stopping = false;
    // An outcome task is on its way to the loop: one serves every outcome ready by then.
    bool m_outcomePosted = false;
};

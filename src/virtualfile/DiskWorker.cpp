/*
 * Runs disk jobs one at a time on a worker thread and sends their outcomes back to the engine
 * loop. run() queues each finished job's outcome and posts no more than one OutcomeTask at a time
 * to drain the queue; stop() joins the thread and runs whatever outcomes are still left.
 */
#include "virtualfile/DiskWorker.h"

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"

class DiskWorker::OutcomeTask : public Poller::Task
{
public:
    explicit OutcomeTask(DiskWorker* worker) : m_worker(worker) {}
    // Runs every outcome that is queued by the time the task reaches the loop.
    void run() override { m_worker->runOutcomes(); }

private:
    DiskWorker* m_worker;
};

DiskWorker::~DiskWorker()
{
    stop();
}

void DiskWorker::start(Poller* loop)
{
    // A second start while running is ignored.
    if (m_loop)
        return;
    // Cleared, so that a worker stopped before can start again.
    m_stopping = false;
    m_loop = loop;
    Thread::start();
}

void DiskWorker::stop()
{
    if (!m_loop)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // run() returns only once stopping is set and the queue is empty, so the join waits for every
    // job.
    Thread::join();
    m_loop = nullptr;
    runOutcomes();
}

void DiskWorker::submit(Work job, Work outcome)
{
    if (!m_loop) {
        // No thread: the job and then its outcome run at once on the caller's thread.
        job();
        outcome();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.emplace_back(std::move(job), std::move(outcome));
    }
    m_wake.notify_one();
}

void DiskWorker::runOutcomes()
{
    std::vector<Work> ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ready.swap(m_outcomes);
        // Cleared under the lock: an outcome queued after this point posts a new task.
        m_outcomePosted = false;
    }
    for (Work& outcome : ready)
        outcome();
}

void DiskWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Queued jobs still run after stopping is set; the thread ends only once none are left.
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;   // stopping, and every job has run
        std::pair<Work, Work> next = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Unlocked while the job runs, so submit() can queue more work.
        lock.unlock();
        try {
            next.first();
        } catch (...) {
            // A throwing job is logged, and its outcome is still queued.
            LOG_ERROR("Disk job failed: " << currentExceptionText());
        }
        lock.lock();
        m_outcomes.push_back(std::move(next.second));
        // While stopping, stop() runs the outcomes itself once the thread has ended.
        if (!m_outcomePosted && !m_stopping) {
            m_outcomePosted = true;
            m_loop->post(new OutcomeTask(this));
        }
    }
}

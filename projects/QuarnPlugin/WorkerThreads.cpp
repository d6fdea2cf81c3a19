/*
 * Runs each scriptable call's body on its own thread, with at most MaxRunning threads at a time.
 * Every thread sets its finished flag under m_mutex. Later calls to start() join finished threads,
 * and stopAll() joins all of them. waitFor and wakeAll let a running body sleep until it is
 * cancelled or shut down.
 */
#include "WorkerThreads.h"

#include <system_error>

WorkerThreads& WorkerThreads::instance()
{
    static WorkerThreads* workers = new WorkerThreads();
    return *workers;
}

bool WorkerThreads::start(std::function<void()> body)
{
    std::list<Worker> done;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        auto next = std::next(it);
        if (*it->finished)
            done.splice(done.end(), m_workers, it);
        it = next;
    }
    bool started = false;
    if (m_workers.size() < MaxRunning) {
        auto finished = std::make_shared<bool>(false);
        try {
            std::thread thread([this, finished, body = std::move(body)] {
                try {
                    body();
                } catch (...) {
                    // Nothing may leave a thread's entry: it would end the browser.
                }
                // Set under m_mutex, so start() reads the flag consistently while it sorts the
                // list.
                std::lock_guard<std::mutex> guard(m_mutex);
                *finished = true;
            });
            m_workers.push_back(Worker{std::move(thread), finished});
            started = true;
        } catch (const std::system_error&) {
        }
    }
    // The finished threads are joined after the unlock, so waiting for them to exit does not hold
    // m_mutex.
    lock.unlock();
    for (Worker& worker : done)
        worker.thread.join();
    return started;
}

bool WorkerThreads::waitFor(std::chrono::milliseconds period, const std::function<bool()>& cancelled)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate, including cancelled(), runs with m_mutex held. wait_for returns its value, so
    // true is returned only when the whole period passed.
    const bool ended = m_wake.wait_for(lock, period, [&] { return m_stopping || cancelled(); });
    return !ended;
}

void WorkerThreads::wakeAll()
{
    {
        // Taking the lock once means a waiter that has checked its predicate but not yet blocked
        // cannot miss this notification.
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_wake.notify_all();
}

void WorkerThreads::stopAll()
{
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // The list is swapped out so the joins happen without the lock.
        workers.swap(m_workers);
    }
    m_wake.notify_all();
    for (Worker& worker : workers)
        worker.thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
}

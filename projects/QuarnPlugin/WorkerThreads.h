#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// The worker threads of scriptable calls. They stay joinable: finished ones are joined
// when the next one starts, and the rest are woken and joined when the module
// de-initialises, so no worker outlives the plug-in library's state.
class WorkerThreads
{
public:
    // The one set of the module; never destroyed, so it is usable from any static destructor.
    static WorkerThreads& instance();

    // Workers that may run at once: each scriptable call of a page starts one, and a page
    // may call in a loop.
    static constexpr size_t MaxRunning = 32;

    // False when the thread cannot be started, MaxRunning workers still run, or the module
    // is shutting down.
    bool start(std::function<void()> body);
    // Waits up to `period`. False when the wait ended because the workers are being
    // stopped or `cancelled` holds (checked whenever wakeAll() is called).
    bool waitFor(std::chrono::milliseconds period, const std::function<bool()>& cancelled);
    // Any thread: makes every waiting worker check its cancel condition.
    void wakeAll();
    // Wakes every worker for good, joins them all, then accepts new ones again.
    void stopAll();

private:
    WorkerThreads() = default;

    struct Worker
    {
        std::thread thread;
        std::shared_ptr<bool> finished;   // guarded by m_mutex
    };

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<Worker> m_workers;
    bool m_stopping = false;
};

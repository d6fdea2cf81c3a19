#pragma once

// A Poller running on its own thread, kept waiting in the kernel by an idle timer (so
// only a real wake-up gets it going), and a task made of a function.

#include <atomic>
#include <functional>
#include <thread>

#include "Poller.h"
#include "WaitFor.h"

namespace looptest
{
class FunctionTask : public Poller::Task
{
public:
    explicit FunctionTask(std::function<void()> f) : m_f(std::move(f)) {}
    void run() override { m_f(); }

private:
    std::function<void()> m_f;
};

class LoopThread
{
public:
    LoopThread()
    {
        m_idle = poller.addTimer(timeval {3600, 0}, [](int, short, void*) {}, nullptr);
        m_thread = std::thread([this] {
            id = std::this_thread::get_id();
            m_ready = true;
            poller.run();
        });
        // Inside run(): from here on a post has to wake the loop to be seen.
        waitFor([this] { return m_ready.load() && !poller.inLoopThread(); });
    }
    ~LoopThread()
    {
        poller.exit();
        m_thread.join();
        poller.removeTimer(m_idle);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    Poller poller;
    std::thread::id id;

private:
    std::atomic<bool> m_ready {false};
    event* m_idle;
    std::thread m_thread;
};
} // namespace looptest

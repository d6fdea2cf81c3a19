#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Poller.h"

// Keeps a loop's thread busy until released (a guard lets go after a generous deadline),
// like a share thread that hashes a large file.
class LoopHold
{
public:
    explicit LoopHold(Poller* loop) { loop->post(new Wait(this)); }
    ~LoopHold()
    {
        release();
        while (!m_done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool isHolding() const { return m_holding; }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

private:
    class Wait : public Poller::Task
    {
    public:
        explicit Wait(LoopHold* hold) : m_hold(hold) {}
        void run() override
        {
            {
                std::unique_lock<std::mutex> lock(m_hold->m_mutex);
                m_hold->m_holding = true;
                m_hold->m_wake.wait_for(lock, std::chrono::seconds(60), [this] { return m_hold->m_released; });
            }
            // Last: once it is set, the hold and its mutex may be gone.
            m_hold->m_done = true;
        }

    private:
        LoopHold* m_hold;
    };

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<bool> m_holding {false};
    std::atomic<bool> m_done {false};
};

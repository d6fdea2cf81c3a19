#pragma once

#include <chrono>
#include <functional>

#include <sys/time.h>

#include "Poller.h"
#include "WaitFor.h"

// Drives a Poller from the test's own thread in short turns, so a test can wait for what
// its loop does without a thread of its own.
class LoopPump
{
public:
    explicit LoopPump(Poller& poller, timeval slice = {0, 5000}) : m_poller(poller), m_slice(slice) {}

    // Runs after each turn (a test reading its own sockets, say).
    std::function<void()> afterTurn;

    // One short turn of the loop.
    void pump()
    {
        m_poller.exit(&m_slice);
        m_poller.run();
        if (afterTurn)
            afterTurn();
    }
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = HangDeadline)
    {
        return waitFor(done, deadline, [this] { pump(); });
    }
    // Runs the loop for a while: only to show that something does NOT happen.
    void pumpFor(std::chrono::milliseconds span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            pump();
    }

private:
    Poller& m_poller;
    const timeval m_slice;
};

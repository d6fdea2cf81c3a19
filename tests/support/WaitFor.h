#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

// The default deadline of a wait for an event: only a hang takes this long, not a
// sanitizer build on a loaded two-core machine. A wait ends as soon as its event comes.
constexpr std::chrono::milliseconds HangDeadline = std::chrono::seconds(60);

// Polls a condition until it holds or the deadline passes; pump() runs between checks
// (for example one non-blocking pass of an event loop). Never a bare sleep in a test.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = HangDeadline,
                    const std::function<void()>& pump = {})
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (pump)
            pump();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs a blocking call on a thread of its own and waits for it to return: false when it
// has not returned by the deadline (it is still waited for, so nothing outlives the test).
inline bool returnsWithin(const std::function<void()>& call, std::chrono::milliseconds deadline)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&] {
        call();
        returned.set_value();
    });
    const bool inTime = done.wait_for(deadline) == std::future_status::ready;
    caller.join();
    return inTime;
}

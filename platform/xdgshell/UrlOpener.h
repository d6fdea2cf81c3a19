#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Hands links to the desktop's handler for their scheme.
class UrlOpener
{
public:
    // How long open() and openAll() wait for xdg-open by default, in all.
    static constexpr std::chrono::milliseconds DefaultWait{5000};
    // xdg-open processes of ours that may run at once, over all calls: those still waited
    // for and those that outlived their wait and are kept track of until they end.
    static constexpr size_t MaxRunning = 16;

    // Starts "xdg-open <link>" for every link (found on PATH, no shell between), in order,
    // and waits for them together up to `wait` in all. A link is opened when its xdg-open
    // exits with status 0, or when it still runs at the end of the wait (without a desktop
    // opener of its own, xdg-open runs the handler itself and returns only when the
    // handler quits: the handler has the link). A link waits for a free place among
    // MaxRunning while some xdg-open is still being waited for, and is not opened when it
    // gets none by the end of the wait or when every place is held by one that outlived
    // its wait. The answer has one entry per link.
    static std::vector<bool> openAll(const std::vector<std::string>& links, std::chrono::milliseconds wait = DefaultWait);
    static bool open(const std::string& link, std::chrono::milliseconds wait = DefaultWait);
};

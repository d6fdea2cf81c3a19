#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Hands a link to the desktop's handler for its scheme.
class UrlOpener
{
public:
    // How long open() waits for xdg-open by default.
    static constexpr std::chrono::milliseconds DefaultWait{5000};
    // xdg-open processes still running after their wait that open() keeps track of; past
    // this many it opens nothing more until some have ended.
    static constexpr size_t MaxOutliving = 16;

    // Starts "xdg-open <link>" (found on PATH, no shell between) and waits up to `wait`:
    // true when it exits with status 0, or when it still runs then (without a desktop
    // opener of its own, xdg-open runs the handler itself and returns only when the
    // handler quits: the handler has the link).
    static bool open(const std::string& link, std::chrono::milliseconds wait = DefaultWait);
};

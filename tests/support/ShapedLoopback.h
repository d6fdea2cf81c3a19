#pragma once

#include <string>

// A slow link for one test: moves the calling thread, and the threads and processes it
// starts later, into a network namespace of its own whose loopback is limited by tc's
// token bucket. The tests running beside it keep their full-speed loopback. The old
// namespace comes back on destruction. Needs the private namespace of scripts/netns.sh
// (root there).
class ShapedLoopback
{
public:
    // rate in tc's words ("1mbit"); an empty rate changes nothing.
    explicit ShapedLoopback(const std::string& rate);
    ~ShapedLoopback();
    ShapedLoopback(const ShapedLoopback&) = delete;
    ShapedLoopback& operator=(const ShapedLoopback&) = delete;

    // Empty when the link is as asked; else what failed.
    const std::string& error() const { return m_error; }

private:
    int m_previous = -1;
    std::string m_error;
};

#pragma once

#include <memory>
#include <string>

#include "PrivateLoopback.h"

// A slow link for one test: a loopback of its own (see PrivateLoopback) limited by tc's
// token bucket. The tests running beside it keep their full-speed loopback.
class ShapedLoopback
{
public:
    // rate in tc's words ("1mbit"); an empty rate changes nothing.
    explicit ShapedLoopback(const std::string& rate);

    // Empty when the link is as asked; else what failed.
    const std::string& error() const { return m_loopback ? m_loopback->error() : m_noError; }

private:
    std::unique_ptr<PrivateLoopback> m_loopback;
    std::string m_noError;
};

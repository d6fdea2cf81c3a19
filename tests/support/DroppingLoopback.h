#pragma once

#include <cstdint>
#include <string>

#include "PrivateLoopback.h"

// A router that stops forwarding a link and tells nobody, on a loopback of the test's
// own (see PrivateLoopback): while a port is dropped, every packet from or to it is lost
// without a trace (no reset, no ICMP), so the ends only learn of it from their own
// timeouts. Built from what every kernel has: an htb root whose filtered class ends in a
// blackhole qdisc; all other packets go straight through.
class DroppingLoopback
{
public:
    DroppingLoopback();

    // Loses the packets of that port's links, and of new connections to it.
    bool drop(uint16_t port);
    // Lets everything through again.
    bool passAll();
    const std::string& error() const { return m_loopback.error(); }

private:
    PrivateLoopback m_loopback;
};

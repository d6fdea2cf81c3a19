/*
 * Drives tc on a private loopback: the constructor builds an htb root with a blackhole class 1:2,
 * drop steers a port there, and passAll deletes those filters.
 */
#include "DroppingLoopback.h"

namespace {
const std::string Filter = "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip ";
}

DroppingLoopback::DroppingLoopback()
{
    m_loopback.run("tc qdisc add dev lo root handle 1: htb && "
                   "tc class add dev lo parent 1: classid 1:2 htb rate 1mbit && "
                   "tc qdisc add dev lo parent 1:2 handle 2: blackhole");
}

bool DroppingLoopback::drop(uint16_t port)
{
    const std::string match = std::to_string(port) + " 0xffff classid 1:2";
    // Source and destination port are both matched, so neither direction gets through.
    return m_loopback.run(Filter + "sport " + match + " && " + Filter + "dport " + match);
}

bool DroppingLoopback::passAll()
{
    return m_loopback.run("tc filter del dev lo parent 1:");
}

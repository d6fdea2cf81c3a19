#include "ShapedLoopback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

ShapedLoopback::ShapedLoopback(const std::string& rate)
{
    if (rate.empty())
        return;
    m_previous = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0 || unshare(CLONE_NEWNET) != 0) {
        m_error = std::string("no network namespace of our own: ") + strerror(errno);
        return;
    }
    // tbf drops every packet larger than its burst, and loopback's MTU is 64 KiB.
    const std::string command = "ip link set lo up mtu 1500 && tc qdisc add dev lo root tbf rate " + rate +
                                " burst 32kb latency 300ms";
    if (std::system(command.c_str()) != 0)
        m_error = "cannot shape loopback: " + command;
}

ShapedLoopback::~ShapedLoopback()
{
    if (m_previous < 0)
        return;
    setns(m_previous, CLONE_NEWNET);
    close(m_previous);
}

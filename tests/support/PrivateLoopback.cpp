/*
 * Keeps a descriptor of the current network namespace, unshares into a new one and brings its
 * loopback up; the destructor goes back with setns. run() keeps only the first failure and skips
 * every command after it.
 */
#include "PrivateLoopback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

PrivateLoopback::PrivateLoopback(unsigned mtu)
{
    m_previous = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0 || unshare(CLONE_NEWNET) != 0) {
        m_error = std::string("no network namespace of our own: ") + strerror(errno);
        return;
    }
    // With mtu 1500 the command is "ip link set lo up mtu 1500".
    run("ip link set lo up" + (mtu ? " mtu " + std::to_string(mtu) : std::string()));
}

PrivateLoopback::~PrivateLoopback()
{
    if (m_previous < 0)
        return;
    setns(m_previous, CLONE_NEWNET);
    close(m_previous);
}

bool PrivateLoopback::run(const std::string& command)
{
    if (!m_error.empty())
        return false;
    if (std::system(command.c_str()) != 0)
        m_error = "failed: " + command;
    return m_error.empty();
}

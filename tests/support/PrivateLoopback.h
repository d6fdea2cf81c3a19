#pragma once

#include <string>

// Moves the calling thread, and the threads and processes it starts later, into a
// network namespace of its own with only its loopback, up, so that what a test does to
// that loopback (tc) leaves the tests running beside it alone. The old namespace comes
// back on destruction. Needs the private namespace of scripts/netns.sh (root there).
class PrivateLoopback
{
public:
    // mtu: of the loopback; 0 leaves the kernel's.
    explicit PrivateLoopback(unsigned mtu = 0);
    ~PrivateLoopback();
    PrivateLoopback(const PrivateLoopback&) = delete;
    PrivateLoopback& operator=(const PrivateLoopback&) = delete;

    // Runs a shell command (tc, ip) in the namespace; false, and error() says which,
    // when it fails or there is no namespace.
    bool run(const std::string& command);
    // Empty while all went as asked; else what failed first.
    const std::string& error() const { return m_error; }

private:
    int m_previous = -1;
    std::string m_error;
};

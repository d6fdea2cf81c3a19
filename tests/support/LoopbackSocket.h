#pragma once

// Plain sockets on 127.0.0.1 for tests that play the other end by hand.

#include <cstdint>
#include <string>

#include <netinet/in.h>
#include <sys/types.h>

// 127.0.0.1:port (or another loopback address, host order) as a socket address.
sockaddr_in loopback(uint16_t port, uint32_t address = INADDR_LOOPBACK);
// The port and address (host order) a socket is bound to.
uint16_t localPort(int fd);
uint32_t localAddress(int fd);
// A blocking TCP connection to 127.0.0.1:port, from the loopback address `from` (host
// order; 0: the system's choice), as a peer of its own would come; -1 (errno kept)
// when there is none.
int connectLoopback(uint16_t port, uint32_t from = 0);
// A TCP listener on 127.0.0.1:port (0: a free one) or another loopback address, its
// address reusable at once; -1 (errno kept) when it cannot listen there.
int listenLoopback(uint16_t port, uint32_t address = INADDR_LOOPBACK);
// Reads and writes on fd no longer wait.
void setNonBlocking(int fd);
// A loopback TCP port that nothing listens on right now, for a program of the test to
// listen on: another test may take it before then.
uint16_t freeLoopbackPort();

// A loopback TCP port held bound without listening while it lives: connects to it are
// refused, and no other test's listener can take it meanwhile.
class RefusingPort
{
public:
    RefusingPort();   // throws std::runtime_error when no port is free
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The far end of a plain TCP connection to 127.0.0.1:port that the test drives by hand;
// reads never wait.
class LoopbackPeer
{
public:
    // Throws std::runtime_error when nothing listens there. `from`: as connectLoopback.
    explicit LoopbackPeer(uint16_t port, uint32_t from = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // What one send() of the bytes took.
    ssize_t send(const char* data, size_t size);
    ssize_t send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
    // Moves what has arrived into received(); notes the other side's close.
    void collect();
    const std::string& received() const { return m_received; }
    bool isClosed() const { return m_closed; }
    // Peers from different loopback addresses may share a port: match both.
    uint16_t localPort() const { return ::localPort(m_fd); }
    uint32_t localAddress() const { return ::localAddress(m_fd); }

private:
    int m_fd = -1;
    std::string m_received;
    bool m_closed = false;
};

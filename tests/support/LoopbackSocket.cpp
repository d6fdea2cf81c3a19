/*
 * Builds loopback addresses, blocking connects and listeners, free or refusing ports, and a
 * non-blocking peer that gathers what arrives, all over plain POSIX sockets. Host-order values go
 * through loopback() into network order, localName() reads back what the kernel bound, and connect
 * or listen failures come back as -1 with errno kept by abandon().
 */
#include "LoopbackSocket.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Gives up on fd; -1, with the errno of what failed.
int abandon(int fd)
{
    // close() may overwrite errno, so the failure's code is saved and restored for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// A TCP socket bound to a free loopback port, not listening.
int boundLoopbackSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(0);
    // Port 0 lets the kernel pick a free port; without listen() every connect to it is refused.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    return fd;
}

sockaddr_in localName(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}
} // namespace

sockaddr_in loopback(uint16_t port, uint32_t host)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

uint16_t localPort(int fd)
{
    return ntohs(localName(fd).sin_port);
}

uint32_t localAddress(int fd)
{
    return ntohl(localName(fd).sin_addr.s_addr);
}

int connectLoopback(uint16_t port, uint32_t from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in source = loopback(0, from);
    // With from == 0 nothing is bound and the kernel picks the source address; binding port 0 of
    // another loopback address fixes only the source address.
    if (from != 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        return abandon(fd);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return abandon(fd);
    return fd;
}

int listenLoopback(uint16_t port, uint32_t host)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = loopback(port, host);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        return abandon(fd);
    return fd;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

uint16_t freeLoopbackPort()
{
    const int fd = boundLoopbackSocket();
    const uint16_t port = localPort(fd);
    ::close(fd);
    return port;
}

RefusingPort::RefusingPort() : m_fd(boundLoopbackSocket()), m_port(localPort(m_fd))
{
}

RefusingPort::~RefusingPort()
{
    ::close(m_fd);
}

LoopbackPeer::LoopbackPeer(uint16_t port, uint32_t from) : m_fd(connectLoopback(port, from))
{
    if (m_fd < 0)
        throw std::runtime_error("LoopbackPeer: connect");
    setNonBlocking(m_fd);
}

LoopbackPeer::~LoopbackPeer()
{
    ::close(m_fd);
}

ssize_t LoopbackPeer::send(const char* data, size_t size)
{
    // MSG_NOSIGNAL: a closed peer gives -1 with EPIPE rather than a SIGPIPE that would end the
    // process.
    return ::send(m_fd, data, size, MSG_NOSIGNAL);
}

void LoopbackPeer::collect()
{
    char buffer[65536];
    for (;;) {
        // Drains until recv returns 0 (the peer closed) or -1, which also covers an emptied
        // non-blocking socket.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            m_closed = true;
        return;
    }
}

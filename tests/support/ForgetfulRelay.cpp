/*
 * Relays loopback connections from clients to a target port on one poll thread and can forget
 * them: after forget, bytes from a client reset both ends, bytes from the target stay unread, and
 * new connections are refused until acceptAgain. The thread and the test's calls share the links,
 * listener and counters under m_mutex; every change the thread must see is followed by a wake
 * byte, which ends its poll so that it rebuilds the descriptor sets.
 */
#include "ForgetfulRelay.h"

#include <cerrno>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackSocket.h"

ForgetfulRelay::ForgetfulRelay(uint16_t target) : m_target(target)
{
    // Port 0 lets the system choose; m_port keeps it so that acceptAgain listens on the same one.
    m_listener = listenLoopback(0);
    if (m_listener < 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error("ForgetfulRelay: cannot listen");
    m_port = localPort(m_listener);
    m_thread = std::thread([this] { run(); });
}

ForgetfulRelay::~ForgetfulRelay()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // The flag is set under the lock before the wake, so the thread returns when it next takes the
    // lock; the sockets are closed only after the join.
    wake();
    m_thread.join();
    for (Link& link : m_links) {
        if (link.client >= 0)
            ::close(link.client);
        if (link.hub >= 0)
            ::close(link.hub);
    }
    if (m_listener >= 0)
        ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void ForgetfulRelay::wake()
{
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
}

void ForgetfulRelay::forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Link& link : m_links)
        link.forgotten = true;
    // A closed listener refuses: connecting fails at once.
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    wake();
}

void ForgetfulRelay::acceptAgain()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // If listening fails again, m_listener stays negative and new connections keep being refused.
    if (m_listener < 0)
        m_listener = listenLoopback(m_port);
    wake();
}

size_t ForgetfulRelay::linkCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_links.size();
}

std::string ForgetfulRelay::fromClient(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_links.size() ? m_links[index].fromClient : std::string();
}

size_t ForgetfulRelay::resetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

void ForgetfulRelay::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, bool>> owners;   // link, from the client
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            fds.push_back({m_wake[0], POLLIN, 0});
            if (m_listener >= 0)
                fds.push_back({m_listener, POLLIN, 0});
            for (size_t i = 0; i < m_links.size(); ++i) {
                if (m_links[i].client < 0)
                    continue;
                fds.push_back({m_links[i].client, POLLIN, 0});
                owners.emplace_back(i, true);
                // A forgotten link passes nothing from the hub: its bytes stay unread.
                if (!m_links[i].forgotten) {
                    fds.push_back({m_links[i].hub, POLLIN, 0});
                    owners.emplace_back(i, false);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fds[0].revents) {
            char drain[64];
            (void)!::read(m_wake[0], drain, sizeof drain);
            continue;   // the sets changed
        }
        // Link entries follow the wake pipe and, when open, the listener: two links, one of them
        // forgotten, give 1 + 1 + 3 entries, and first is 2.
        const size_t first = fds.size() - owners.size();
        // The descriptor check skips a listener that forget closed or acceptAgain replaced after
        // the sets were built.
        if (first == 2 && fds[1].revents && fds[1].fd == m_listener)
            acceptOne();
        for (size_t k = 0; k < owners.size(); ++k) {
            if (!fds[first + k].revents)
                continue;
            Link& link = m_links[owners[k].first];
            // Both entries of one link can be ready, and the first may already have closed it.
            if (link.client < 0)
                continue;
            // End of stream or a failed send closes both sides; the link stays in m_links, so
            // indexes and linkCount still cover it.
            if (!pass(link, owners[k].second)) {
                ::close(link.client);
                ::close(link.hub);
                link.client = link.hub = -1;
            }
        }
    }
}

void ForgetfulRelay::acceptOne()
{
    const int client = ::accept(m_listener, nullptr, nullptr);
    if (client < 0)
        return;
    const int hub = connectLoopback(m_target);
    if (hub < 0) {
        ::close(client);
        return;
    }
    Link link;
    link.client = client;
    link.hub = hub;
    m_links.push_back(link);
}

bool ForgetfulRelay::pass(Link& link, bool fromClient)
{
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fromClient ? link.client : link.hub, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    // Recorded before the forgotten check, so the bytes that trigger a reset are kept too.
    if (fromClient)
        link.fromClient.append(buffer, static_cast<size_t>(n));
    if (link.forgotten) {
        reset(link);
        // True, since reset has already closed and cleared both descriptors.
        return true;
    }
    const int to = fromClient ? link.hub : link.client;
    for (ssize_t done = 0; done < n;) {
        const ssize_t sent = ::send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += sent;
    }
    return true;
}

// A close with a zero linger time sends a reset, not an orderly end.
void ForgetfulRelay::reset(Link& link)
{
    const linger abort {1, 0};
    for (int* fd : {&link.client, &link.hub}) {
        ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(*fd);
        *fd = -1;
    }
    ++m_resets;
}

/*
 * Serves a minimal HTTP/1.1 endpoint on loopback from one background thread that polls a wake
 * pipe, the listener and every kept-alive client. Each read adds to that client's buffer. Every
 * complete header block, up to a blank line, is parsed for its target and User-Agent, recorded
 * under the mutex and answered according to the current mode. The destructor writes a byte to the
 * wake pipe, which ends the loop. Only after joining the thread does it close the client sockets,
 * since the thread alone touches them while it runs.
 */
#include "LoopbackCollector.h"

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackSocket.h"

LoopbackCollector::LoopbackCollector(uint16_t port)
{
    m_listenFd = listenLoopback(port);
    if (m_listenFd < 0)
        throw std::runtime_error("loopback collector: cannot listen");
    // The wake pipe is the only way to end a poll that otherwise waits forever.
    if (pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        close(m_listenFd);
        throw std::runtime_error("loopback collector: cannot listen");
    }
    m_port = localPort(m_listenFd);
    m_thread = std::thread([this] { run(); });
}

LoopbackCollector::~LoopbackCollector()
{
    const char byte = 0;
    (void)!write(m_wakePipe[1], &byte, 1);
    m_thread.join();
    for (const Client& client : m_clients)
        close(client.fd);
    close(m_listenFd);
    close(m_wakePipe[0]);
    close(m_wakePipe[1]);
}

std::string LoopbackCollector::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<LoopbackCollector::Request> LoopbackCollector::requests() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

size_t LoopbackCollector::requestCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests.size();
}

void LoopbackCollector::run()
{
    for (;;) {
        std::vector<pollfd> fds{{m_wakePipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (const Client& client : m_clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Any event on the wake pipe ends the thread at once, leaving unread client data where it
        // is.
        if (fds[0].revents)
            return;
        std::vector<Client> alive;
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client& client = m_clients[i];
            // A client whose descriptor fired but whose read failed or hit end of stream is closed
            // and left out of the survivors.
            if (fds[i + 2].revents && !readFrom(client)) {
                close(client.fd);
                continue;
            }
            alive.push_back(std::move(client));
        }
        m_clients = std::move(alive);
        // Only now: the loop above pairs m_clients with the polled descriptors.
        if (fds[1].revents)
            accept();
    }
}

void LoopbackCollector::accept()
{
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        m_clients.push_back({fd, {}});
}

bool LoopbackCollector::readFrom(Client& client)
{
    char data[4096];
    const ssize_t n = recv(client.fd, data, sizeof(data), 0);
    if (n <= 0)
        return false;
    client.buffer.append(data, static_cast<size_t>(n));
    // One read may hold several pipelined heads or part of one: each complete head is answered in
    // order, and the rest waits for more bytes.
    for (size_t end; (end = client.buffer.find("\r\n\r\n")) != std::string::npos;) {
        const std::string head = client.buffer.substr(0, end);
        client.buffer.erase(0, end + 4);
        answer(client, head);
    }
    return true;
}

void LoopbackCollector::answer(Client& client, const std::string& head)
{
    // "GET <target> HTTP/1.1\r\n" then the header lines.
    Request request;
    // For "GET /a?b HTTP/1.1" the first space is at 3, so targetStart is 4 and the target runs to
    // the next space: "/a?b".
    const size_t targetStart = head.find(' ') + 1;
    request.target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
    // Starts at the end of the request line, so that line is never taken as a header; the match on
    // "User-Agent: " ignores case.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (strncasecmp(line.c_str(), "User-Agent: ", 12) == 0)
            request.userAgent = line.substr(12);
        pos = next;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(request);
    }
    const Mode mode = m_mode;
    // A stalled request is still recorded but gets no reply, so the client waits.
    if (mode == Mode::Stall)
        return;
    const std::string reply = mode == Mode::Ok
        ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

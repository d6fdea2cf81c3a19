/*
 * The constructor binds the listener and starts the serving thread last, after m_port is known;
 * the destructor raises m_stop and joins that thread before closing the listener. Connections are
 * served one at a time on that thread, so a slow or held client delays the next one. The test
 * thread and the serving thread share m_probes and m_requests under m_mutex, and the stop, hold
 * and close-count flags as atomics.
 */
#pragma once

// A port-checker server for tests on 127.0.0.1 (a port of the system's choice), run by
// its own thread with plain sockets. For each request
// "GET /checkport/?proto=<p>&port=<n>&data=<command> HTTP/1.0" it sends the decoded
// command to 127.0.0.1:<n> over TCP or UDP, then answers and closes. Every request is
// recorded byte for byte.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../netcore/NetTestKit.h"

class LoopbackPortChecker
{
public:
    // Echo sends the decoded command as it came, WrongToken keeps its first four bytes and turns
    // the rest into 'Z', and None sends nothing.
    enum class Probe { Echo, WrongToken, None };

    LoopbackPortChecker()
    {
        m_listener = listenLoopback(0);
        if (m_listener < 0)
            throw std::runtime_error("LoopbackPortChecker: listen");
        m_port = nettest::localPort(m_listener);
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackPortChecker()
    {
        // run and the hold loop check this flag between polls of 20 ms, so join waits at most for
        // the connection being served.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    LoopbackPortChecker(const LoopbackPortChecker&) = delete;
    LoopbackPortChecker& operator=(const LoopbackPortChecker&) = delete;

    uint16_t port() const { return m_port; }
    // What to send back for a protocol ("tcp", "udp"); Echo by default.
    void setProbe(const std::string& protocol, Probe probe)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_probes[protocol] = probe;
    }
    // Keep the request's connection open, unanswered, until the client closes it.
    void setHoldConnections(bool hold) { m_hold = hold; }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Counts held connections whose client closed first, i.e. where recv returned zero or an
    // error.
    int closedByClient() const { return m_closedByClient; }

private:
    // Takes the first "name=" anywhere in the request; the value runs to the next '&' or space, or
    // to the end. For "GET /checkport/?proto=tcp&port=4000&data=x HTTP/1.0", "port" gives "4000";
    // an absent name gives "".
    static std::string parameter(const std::string& request, const std::string& name)
    {
        const size_t at = request.find(name + "=");
        if (at == std::string::npos)
            return {};
        const size_t start = at + name.size() + 1;
        return request.substr(start, request.find_first_of("& ", start) - start);
    }
    // Turns each "%XX" into the byte of that hex value, e.g. "%24" becomes '$'; a '%' without two
    // characters after it is copied as it is.
    static std::string decode(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }
    // False on timeout and on a poll error alike.
    bool readable(int fd, int milliseconds)
    {
        pollfd p {fd, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }

    // Polling with a 20 ms timeout instead of blocking in accept lets the loop see m_stop soon
    // after it is set.
    void run()
    {
        while (!m_stop) {
            if (!readable(m_listener, 20))
                continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd >= 0)
                serve(fd);
        }
    }

    void serve(int fd)
    {
        std::string request;
        // Reads until the blank line that ends the headers, until 2 s pass with nothing to read,
        // or until the peer closes, so a request may be recorded incomplete.
        while (request.find("\r\n\r\n") == std::string::npos && readable(fd, 2000)) {
            char buffer[1024];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string protocol = parameter(request, "proto");
        const int port = std::atoi(parameter(request, "port").c_str());
        std::string command = decode(parameter(request, "data"));
        Probe probe;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            // A protocol never given to setProbe gets Echo.
            probe = m_probes.count(protocol) ? m_probes[protocol] : Probe::Echo;
        }
        // For "$ABCDEF" the result is "$ABCZZZ": the length stays the same, and commands of four
        // bytes or fewer pass unchanged.
        if (probe == Probe::WrongToken && command.size() > 4)
            command.replace(4, std::string::npos, std::string(command.size() - 4, 'Z'));
        // A missing or unparsable port makes atoi return 0, so nothing is sent. The probe goes out
        // before the HTTP answer, so the client's listener gets the command before the client sees
        // the reply.
        if (probe != Probe::None && port > 0)
            sendProbe(protocol, static_cast<uint16_t>(port), command);
        // Any data the client sends is read and dropped; only its close, or m_stop, ends the wait.
        if (m_hold) {
            while (!m_stop) {
                char buffer[256];
                if (readable(fd, 20) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                    ++m_closedByClient;
                    break;
                }
            }
        } else {
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK";
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    void sendProbe(const std::string& protocol, uint16_t port, const std::string& command)
    {
        sockaddr_in target = nettest::loopback(port);
        // Any protocol other than "udp", including an empty one, is sent over TCP.
        const int fd = ::socket(AF_INET, protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (protocol == "udp") {
            ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            (void)!::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    // Set by the test thread and read by the serving thread, hence atomic; m_probes and m_requests
    // are shared under m_mutex instead.
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_hold {false};
    std::atomic<int> m_closedByClient {0};
    mutable std::mutex m_mutex;
    std::map<std::string, Probe> m_probes;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

/*
 * Sends the single HTTP request that asks the port-checker server to send "$PC <token>" to the
 * probed port, then waits up to the given time-out. When it expires, the connection reports
 * "connection timeout" for its protocol and closes.
 */
#include "clients/portchecker/PortCheckerConnection.h"

#include "Log.h"
#include "clients/portchecker/PortChecker.h"

namespace {
constexpr int PortCheckerPriority = 2;
// The server's answer is never used; this much of it is enough to hold.
constexpr size_t MaxInput = 64 * 1024;
} // namespace

PortCheckerConnection::PortCheckerConnection(bufferevent* bev, PortChecker& checker, std::string protocol,
                                             uint16_t port, std::string token, time_t timeout)
    : TCPBufferedSocket(bev), m_checker(checker), m_protocol(std::move(protocol)), m_port(port),
      m_token(std::move(token)), m_timeout(timeout)
{
    setParser(&m_parser);
    setMaxInput(MaxInput);
    setPriority(PortCheckerPriority);
}

std::string PortCheckerConnection::makeRequest(const std::string& protocol, uint16_t port, const std::string& token)
{
    return "GET /checkport/?proto=" + protocol + "&port=" + std::to_string(port) + "&data=$PC%20" + token
           + " HTTP/1.0\r\n\r\n";
}

void PortCheckerConnection::onConnected()
{
    const std::string request = makeRequest(m_protocol, m_port, m_token);
    // No failure is reported from here; the checker's deadline ends its wait for this protocol.
    if (send(request.data(), static_cast<int>(request.size())) <= 0) {
        LOG_WARN("PortChecker: the request could not be sent");
        close("Send failed");
        return;
    }
    // The time-out starts only once the request has gone out.
    setTimeout(m_timeout);
}

void PortCheckerConnection::onTimeout()
{
    m_checker.onProbeReturned(m_protocol, "connection timeout");
    close("Timeout");
}

/*
 * Runs one probe: check() connects to the server the checker found, the connection becomes a
 * PortCheckerConnection carrying the protocol, port and token, and a connect that fails or times
 * out is reported to the checker as a failure text under the probe's protocol. Cleared fields mark
 * the probe as over.
 */
#include "clients/portchecker/PortCheckerClient.h"

#include "Log.h"
#include "Poller.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/portchecker/PortCheckerConnection.h"

PortCheckerClient::PortCheckerClient(PortChecker& checker) : ClientBase("PortCheckerClient"), m_checker(checker)
{
}

PortCheckerClient::~PortCheckerClient()
{
    closeAll();
}

void PortCheckerClient::check(const std::string& protocol, uint16_t port, const std::string& token, Poller* loop)
{
    setPoller(loop);
    m_port = port;
    m_protocol = protocol;
    m_token = token;
    // The checker looked the host's address up off the loop; without one (or without a
    // server) there is nothing to connect to.
    const std::string& address = m_checker.getServerAddress();
    const uint16_t serverPort = m_checker.getServerPort();
    // With no server found (port 0 or no address) the failure is reported at once, while the
    // checker is still walking its entries.
    if (serverPort == 0 || address.empty() || !connect(address, serverPort))
        fail("error connecting", "Error connecting to PortChecker server");
}

void PortCheckerClient::fail(const char* data, const char* logText)
{
    LOG_WARN(logText);
    // Copied first: clearFields() empties m_protocol, which the report still needs.
    const std::string protocol = m_protocol;
    clearFields();
    m_checker.onProbeReturned(protocol, data);
}

void PortCheckerClient::clearFields()
{
    m_port = 0;
    m_protocol.clear();
    m_token.clear();
}

bool PortCheckerClient::isFinished() const
{
    // Cleared fields plus no open or pending connection means nothing can call back into this
    // client any more, so the checker may free it.
    return m_protocol.empty() && connectionCount() == 0 && pendingConnectCount() == 0;
}

Socket* PortCheckerClient::createConnection(bufferevent* bev)
{
    if (m_protocol.empty())
        return nullptr;
    auto* connection = new PortCheckerConnection(bev, m_checker, m_protocol, m_port, m_token,
                                                 m_checker.getTiming().connectionTimeout);
    LOG_DEBUG("Connected to PortChecker server " << connection->getRemoteAddress().toString(true));
    return connection;
}

void PortCheckerClient::onConnectError(bufferevent*)
{
    fail("connect fail", "Error connecting to PortChecker server");
}

void PortCheckerClient::onConnectTimeout(bufferevent*)
{
    fail("timeout", "Error connecting to PortChecker server (Timeout)");
}

void PortCheckerClient::closeConnection(Socket* socket)
{
    clearFields();
    ClientBase::closeConnection(socket);
}

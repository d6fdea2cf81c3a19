#include "clients/udp/UDPClient.h"

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPConnection.h"
#include "netcore/ClientManager.h"
#include "netcore/IpAddress.h"

UDPClient::UDPClient() : ClientBase("UDPClient")
{
}

UDPClient::~UDPClient()
{
    m_connection = nullptr;
}

void UDPClient::start()
{
    const int32_t setting = Settings::getInstance()->get(Settings::IntSetting::UDPPort);
    // A value that is no port at all takes any free port, as 0 does.
    const uint16_t port = setting > 0 && setting < 65536 ? static_cast<uint16_t>(setting) : 0;
    if (listen(port))
        return;
    auto* hub = static_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    hub->setMode(HubClient::Passive);
}

Socket* UDPClient::createUDPConnection(event* readEvent)
{
    return new UDPConnection(readEvent);
}

void UDPClient::closeUDPConnection(Socket* socket)
{
    // Whoever closes the current connection (a new listen, the client's removal), the
    // getters must not reach a freed object afterwards.
    if (socket && socket == m_connection)
        m_connection = nullptr;
    ClientBase::closeUDPConnection(socket);
}

bool UDPClient::listen(uint16_t port)
{
    ASSERT(getPoller() && getPoller()->inLoopThread());
    // Our own socket already holds that port: binding it again would fail and fall back
    // to some other port.
    if (port != 0 && getPort() == port)
        return true;
    // The address the user chose for the peer listener holds for searches too.
    const IpAddress bind(Settings::getInstance()->get(Settings::StrSetting::BindAddress), 0);
    int fd = getPoller()->bindUDP(bind.address, port, this);
    if (fd < 0 && port != 0) {
        LOG_DEBUG("Error opening UDP port \"" << port << "\"");
        fd = getPoller()->bindUDP(bind.address, 0, this);
    }
    auto* connection = fd < 0 ? nullptr : dynamic_cast<UDPConnection*>(getConnection(fd));
    if (!connection) {
        LOG_FATAL("Error opening UDP port \"0\"");
        return false;
    }
    LOG_DEBUG("UDP addr \"" << connection->getLocalAddress().toString(true)
                            << "\" listen for active mode incoming Search Results");
    if (m_connection)
        closeUDPConnection(m_connection);
    m_connection = connection;
    return true;
}

uint16_t UDPClient::getPort() const
{
    return m_connection ? m_connection->getLocalAddress().port : NoPort;
}

bool UDPClient::send(const std::string& text, uint32_t address, uint16_t port)
{
    if (!m_connection)
        return false;
    return m_connection->sendTo(text, address, port) > 0;
}

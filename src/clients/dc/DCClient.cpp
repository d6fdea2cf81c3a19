#include "clients/dc/DCClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DCEngineMediator.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"
#include "netcore/IpAddress.h"

namespace {

// The bound address of a listening socket; none when it cannot be read.
bool localAddress(int fd, IpAddress& address)
{
    sockaddr_in sa {};
    socklen_t length = sizeof sa;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return false;
    address = IpAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
    return true;
}

} // namespace

DCClient::DCClient()
    : ClientBase("DCClient"), m_engineMediator(std::make_unique<DCEngineMediator>()), m_mediator(m_engineMediator.get())
{
}

DCClient::~DCClient()
{
    // The close operation below needs this client whole.
    closeAll();
}

void DCClient::setMediator(DCPeerMediator* mediator)
{
    m_mediator = mediator ? mediator : m_engineMediator.get();
}

void DCClient::start()
{
    Settings* settings = Settings::getInstance();
    if (settings->get(Settings::StrSetting::ConnectionMode) == "passive")
        return;
    const int32_t port = settings->get(Settings::IntSetting::TCPPort);
    if (listen(static_cast<uint16_t>(port)))
        return;
    auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    hub->setMode(HubClient::Passive);
}

bool DCClient::listen(uint16_t port)
{
    ASSERT(getPoller());
    const IpAddress bind(Settings::getInstance()->get(Settings::StrSetting::BindAddress), 0);
    evconnlistener* listener = getPoller()->listenTCP(bind.address, port, this);
    if (!listener && port != 0) {
        LOG_DEBUG("Error opening TCP port \"" << port << "\"");
        listener = getPoller()->listenTCP(bind.address, 0, this);
    }
    if (!listener) {
        LOG_FATAL("Error opening TCP port \"0\"");
        return false;
    }
    IpAddress address;
    ASSERT(Poller::getListenerSocket(listener) >= 0);
    localAddress(Poller::getListenerSocket(listener), address);
    LOG_DEBUG("TCP addr \"" << address.toString(true) << "\" opened for active mode incoming connection");
    // closeAll() may have freed the old one, and the new one may reuse its address.
    if (m_listener && m_listener != listener && listeners().count(m_listener)) {
        LOG_DEBUG("Close TCP listen port " << getPort());
        getPoller()->freeListener(m_listener);
    }
    m_listener = listener;
    return true;
}

uint16_t DCClient::getPort() const
{
    // closeAll() frees the listeners of a removed client behind our back.
    if (!m_listener || !listeners().count(m_listener))
        return NoPort;
    IpAddress address;
    return localAddress(Poller::getListenerSocket(m_listener), address) ? address.port : NoPort;
}

size_t DCClient::connectionLimit() const
{
    return fitToDescriptors(MaxConnections, 4);
}

size_t DCClient::countNick(const std::string& nick) const
{
    size_t count = 0;
    for (const auto& entry : connections()) {
        const auto* connection = dynamic_cast<const DCConnection*>(entry.second);
        if (connection && !connection->isClosed() && connection->getRemoteNick() == nick)
            ++count;
    }
    return count;
}

bool DCClient::connectToPeer(const IpAddress& address)
{
    static Log::Throttle throttle;
    if (pendingConnectCount() >= MaxPendingConnects ||
        connectionCount() + pendingConnectCount() >= connectionLimit()) {
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "Not connecting to " << address.toString(true) << ": " << connectionCount() << " peer connections, "
                                           << pendingConnectCount() << " connecting");
        return false;
    }
    return connect(address.toString(), address.port);
}

Socket* DCClient::createConnection(bufferevent* bev)
{
    if (connectionCount() >= connectionLimit()) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug, "Peer connection refused: " << connectionCount() << " open");
        return nullptr;
    }
    auto* connection = new DCConnection(bev, *m_mediator);
    connection->setRequestTimeout(m_requestTimeout);
    connection->setDataTimeout(m_dataTimeout);
    connection->setHandshakeTimeout(m_handshakeTimeout);
    connection->setIdleTimeout(m_idleTimeout);
    static Log::Throttle throttle;
    LOG_THROTTLED(throttle, Log::Level::Debug, "New DCConnection from " << connection->getRemoteAddress().toString(true));
    return connection;
}

void DCClient::closeConnection(Socket* socket)
{
    auto* connection = dynamic_cast<DCConnection*>(socket);
    ASSERT(connection);
    // Called again for a connection already on its way out: nothing more to do.
    if (getConnection(connection->getSocket()) == connection) {
        const std::string& nick = connection->getRemoteNick();
        if (!nick.empty() && m_mediator->isOnlineSource(nick))
            m_mediator->removeSourceConnection(*connection);
        // The reason may be the peer's own text ($Error, $To:).
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "Delete DCConnection " << connection->getRemoteAddress().toString(true) << ": "
                                             << Log::quote(connection->getCloseReason()));
    }
    ClientBase::closeConnection(socket);
}

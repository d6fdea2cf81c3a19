#include "clients/http/HTTPClient.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "Tamsken.h"
#include "clients/http/HTTPConnection.h"

namespace {

constexpr uint32_t Loopback = 0x7F000001;

// Bits of randomness in the API token.
constexpr size_t TokenBytes = 16;

// The token is all that keeps other local programs and web pages from driving the
// engine (every answer allows any origin), so it comes from the kernel's random source:
// 128 bits, too many to guess. Empty when the kernel gives none; the server then
// refuses every request rather than hand out a guessable token.
std::string makeToken()
{
    unsigned char bytes[TokenBytes];
    size_t filled = 0;
    while (filled < TokenBytes) {
        const ssize_t got = getrandom(bytes + filled, TokenBytes - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            LOG_ERROR("No system random source (" << std::strerror(errno) << "); the HTTP API stays locked");
            return std::string();
        }
        filled += static_cast<size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0F];
    }
    return token;
}

} // namespace

HTTPClient::HTTPClient() : ClientBase("HTTPClient")
{
}

HTTPClient::~HTTPClient()
{
    // Connections refer to this client (the token): close them while it is whole.
    closeAll();
}

bool HTTPClient::listen(uint16_t port)
{
    m_listener = getPoller()->listenTCP(Loopback, port, this);
    if (!m_listener)
        return false;
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (getsockname(Poller::getListenerSocket(m_listener), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        getPoller()->freeListener(m_listener);
        m_listener = nullptr;
        return false;
    }
    m_port = ntohs(bound.sin_port);
    return true;
}

void HTTPClient::start()
{
    ASSERT(getPoller() && getPoller()->inLoopThread());
    const int32_t setting = Settings::getInstance()->get(Settings::IntSetting::HTTPPort);
    // A value that is no port is treated like a port that cannot be opened.
    const bool valid = setting >= 0 && setting <= 65535;
    const uint16_t port = valid ? static_cast<uint16_t>(setting) : 0;
    bool listening = valid && listen(port);
    if (!listening && (port != 0 || !valid)) {
        LOG_DEBUG("Error opening TCP port \"" << setting << "\". Try another.");
        listening = listen(0);
    }
    if (listening) {
        LOG_DEBUG("HTTP addr \"" << IpAddress(Loopback, m_port).toString(true) << "\" opened");
        Tamsken::getInstance()->setHttpPort(m_port);
    } else {
        LOG_FATAL("Error opening TCP port \"0\"");
        m_port = 0;
        Tamsken::getInstance()->setHttpPort(0);
    }
    m_token = makeToken();
    Tamsken::getInstance()->setAuthToken(m_token);
}

void HTTPClient::stop()
{
    if (!m_listener)
        return;
    LOG_DEBUG("Close TCP listen port " << m_port);
    getPoller()->freeListener(m_listener);
    m_listener = nullptr;
    m_port = 0;
}

Socket* HTTPClient::createConnection(bufferevent* bev)
{
    if (connectionCount() >= fitToDescriptors(MaxConnections, 8) && !dropOldestIdle()) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Warn, "HTTP connection refused: " << connectionCount() << " open, all busy");
        return nullptr;
    }
    auto* connection = new (std::nothrow) HTTPConnection(bev, *this);
    if (!connection)
        return nullptr;
    connection->setPriority(1);
    connection->setIdleTimeout(m_idleTimeout);
    LOG_DEBUG("New HTTP connection. port: " << connection->getRemoteAddress().port);
    return connection;
}

void HTTPClient::closeConnection(Socket* socket)
{
    auto* connection = dynamic_cast<HTTPConnection*>(socket);
    if (connection && getConnection(socket->getSocket()) == socket) {
        LOG_DEBUG("Delete HTTPConnection " << connection->getRemoteAddress().toString() << ": "
                                           << connection->getCloseReason());
        // "/exit" stops the engine even when its answer never got out.
        if (connection->isExitRequested() && getPoller())
            getPoller()->stop();
    }
    ClientBase::closeConnection(socket);
}

/*
 * Base of every connection. It maps command names to handlers and dispatches parsed commands,
 * falling back to onCommand(). receive() and send() wrap the subclass's read() and write() and
 * feed the speed meters and byte totals. A single pending time-out is kept as a one-shot poller
 * timer. When the timer fires, onTimeout() runs inside the client's callback scope, and an
 * exception from it ends in the client's dropAfterException() or the log.
 */
#include "Socket.h"

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"
#include "netcore/ClientBase.h"

// The local address stays all-ones unless the handle is valid, getsockname() succeeds and the
// socket is IPv4.
Socket::Socket(int socket)
    : m_socket(socket), m_localAddress(IpAddress::Invalid, 0xFFFF)
{
    // onCommand() is virtual and is called only at dispatch time, after construction, so a
    // subclass's override is the one that handles "CommandBase".
    m_handlers["CommandBase"] = [this](IParser::ParsedCommandBase* command) { onCommand(command); };
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (socket >= 0 && getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0
        && local.sin_family == AF_INET)
        m_localAddress = IpAddress(ntohl(local.sin_addr.s_addr), ntohs(local.sin_port));
}

Socket::~Socket()
{
    // The timer's argument is this object, so a pending timer must not outlive it.
    cancelTimeout();
}

int Socket::receive(char* buffer, int length)
{
    const int n = read(buffer, length);
    countReceived(n);
    return n;
}

// Zero and negative results (end of stream or error) are not counted.
void Socket::countReceived(int n)
{
    if (n > 0) {
        m_receiveMeter.add(n, Poller::getTime());
        m_received += static_cast<uint64_t>(n);
    }
}

int Socket::send(const char* data, int length)
{
    const int n = write(data, length);
    countSent(n);
    return n;
}

void Socket::countSent(int64_t n)
{
    if (n > 0) {
        m_sendMeter.add(n, Poller::getTime());
        m_sent += static_cast<uint64_t>(n);
    }
}

void Socket::setTimeout(const timeval& delay)
{
    // Timers need the poller given by attach().
    ASSERT(m_poller);
    cancelTimeout();
    m_timeout = m_poller->addSingleShot(delay, onTimeoutEvent, this);
}

void Socket::setTimeout(time_t seconds)
{
    setTimeout(timeval {static_cast<int32_t>(seconds), 0});
}

void Socket::cancelTimeout()
{
    if (m_timeout) {
        m_poller->removeTimer(m_timeout);
        m_timeout = nullptr;
    }
}

void Socket::onTimeoutEvent(int, short, void* arg)
{
    auto* self = static_cast<Socket*>(arg);
    // The fired timer is forgotten before onTimeout() runs, so the handler can set a new time-out
    // without cancelling this one.
    self->m_poller->removeTimer(self->m_timeout);
    self->m_timeout = nullptr;
    std::optional<ClientBase::CallbackScope> scope;
    if (self->m_client)
        scope.emplace(self->m_client);
    try {
        self->onTimeout();
    } catch (...) {
        if (self->m_client)
            self->m_client->dropAfterException(self, "timeout");
        else
            LOG_ERROR("Exception in connection time-out: " << currentExceptionText());
    }
}

void Socket::attach(ClientBase* client, ClientManager* manager, Poller* poller, const timeval& creationTime)
{
    m_client = client;
    m_manager = manager;
    m_poller = poller;
    m_creationTime = creationTime;
}

IParser& Socket::defaultParser()
{
    // A function-local static, built once and shared by all sockets.
    static IParser parser;
    return parser;
}

void Socket::setHandler(const char* name, Handler handler)
{
    m_handlers[name] = std::move(handler);
}

// A name registered with an empty handler does nothing; only names that are not registered at all
// fall back to onCommand().
void Socket::dispatch(IParser::ParsedCommandBase* command)
{
    auto it = m_handlers.find(command->name.c_str());
    if (it == m_handlers.end())
        onCommand(command);
    else if (it->second)
        it->second(command);
}

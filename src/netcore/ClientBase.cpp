/*
 * Keeps a client's connections over their whole life. The loop hands new bufferevents and UDP read
 * events to addConnection() and addUDPConnection(), the subclass makes the Socket objects, and
 * they are filed in m_connections by handle. Closing ends in closeConnection() or
 * closeUDPConnection(), which unmap the connection, release it at the poller and move the object
 * into m_graveyard. A zero-delay reaper timer or the destructor later deletes it. A pace timer
 * samples TCP output, so that dropOldestIdle() can also pick connections that drain too slowly.
 */
#include "netcore/ClientBase.h"

#include <algorithm>

#include <sys/resource.h>

#include <event2/bufferevent.h>

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"
#include "Socket.h"
#include "TCPBufferedSocket.h"
#include "UDPBufferedSocket.h"

ClientBase::ClientBase(std::string name)
    : m_name(std::move(name))
{
}

ClientBase::~ClientBase()
{
    // Only the base close operations run here: the subclass part is already gone.
    closeAll();
    // closeAll() only reaps when no callback is running, so the destructor deletes the graveyard
    // itself. It then removes the timers so that neither fires on the freed object.
    reap();
    if (m_reaper && m_poller)
        m_poller->removeTimer(m_reaper);
    if (m_paceTimer && m_poller)
        m_poller->removeTimer(m_paceTimer);
}

Socket* ClientBase::createUDPConnection(event*)
{
    return nullptr;
}

Socket* ClientBase::createConnection(bufferevent*)
{
    return nullptr;
}

void ClientBase::onConnectError(bufferevent*)
{
}

void ClientBase::onConnectTimeout(bufferevent*)
{
}

void ClientBase::closeUDPConnection(Socket* socket)
{
    // A socket already in the graveyard has been closed before, so a second close does nothing.
    if (!socket || isBuried(socket))
        return;
    eraseConnection(socket);
    // Cancelled so that no time-out of this connection fires while the object waits for deletion.
    socket->cancelTimeout();
    if (auto* udp = dynamic_cast<UDPBufferedSocket*>(socket); udp && m_poller)
        m_poller->freeUDPConnection(udp);
    deleteLater(socket);
}

void ClientBase::closeConnection(Socket* socket)
{
    if (!socket || isBuried(socket))
        return;
    eraseConnection(socket);
    socket->cancelTimeout();
    if (auto* tcp = dynamic_cast<TCPBufferedSocket*>(socket); tcp && m_poller)
        m_poller->freeConnection(tcp);
    deleteLater(socket);
}

bool ClientBase::connect(const std::string& host, uint16_t port, const std::string& bindAddress)
{
    ASSERT(m_poller);
    return m_poller->connectTCPByName(host, port, bindAddress, this) != nullptr;
}

void ClientBase::fileConnection(Socket* socket, const timeval& creationTime)
{
    // The pace timer is armed on the first connection filed, and only when slow output is set.
    socket->attach(this, m_manager, m_poller, creationTime);
    m_connections[socket->getSocket()] = socket;
    armPaceSampling();
}

Socket* ClientBase::addConnection(bufferevent* bev)
{
    ASSERT(m_poller);
    Socket* socket = createConnection(bev);
    if (socket)
        fileConnection(socket, Poller::getTime());
    return socket;
}

Socket* ClientBase::addUDPConnection(event* readEvent)
{
    ASSERT(m_poller);
    Socket* socket = createUDPConnection(readEvent);
    if (socket)
        fileConnection(socket, timeval {0, 0});
    return socket;
}

Socket* ClientBase::getConnection(int socket) const
{
    auto it = m_connections.find(socket);
    return it == m_connections.end() ? nullptr : it->second;
}

TCPBufferedSocket* ClientBase::getTCPConnection(bufferevent* bev) const
{
    // The handle alone may map another connection object. The match on the bufferevent makes the
    // answer the connection that owns this bev, or null.
    auto* tcp = dynamic_cast<TCPBufferedSocket*>(getConnection(bufferevent_getfd(bev)));
    return tcp && tcp->getBufferEvent() == bev ? tcp : nullptr;
}

void ClientBase::handleWritable(Socket* socket)
{
    ASSERT(socket);
    auto* tcp = dynamic_cast<TCPBufferedSocket*>(socket);
    // A connection already closed is freed here instead of being given to onWrite().
    if (tcp && tcp->isClosed()) {
        closeConnection(socket);
        return;
    }
    socket->onWrite();
    // onWrite() may have let the connection go.
    if (tcp && getConnection(tcp->getSocket()) == tcp)
        tcp->resumeInput();
}

void ClientBase::handleIdle(TCPBufferedSocket* connection, bool writing)
{
    ASSERT(connection);
    // A read time-out on a connection that waits for us, or a write time-out on one whose peer may
    // hold output back, resumes it. Anything else, closed connections included, disconnects.
    if (!writing && !connection->isClosed() && connection->isWaitingForUs()) {
        connection->resumeAfterIdle();
        return;
    }
    if (writing && !connection->isClosed() && connection->mayStallOutput()) {
        connection->resumeAfterStall();
        return;
    }
    disconnect(connection, writing ? "Output stalled" : "Idle timeout");
}

size_t ClientBase::fitToDescriptors(size_t cap, size_t share)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return cap;
    // With a limit of 1024, share 4 and cap 500, the result is min(500, 256) = 256. A limit of 3
    // with share 4 gives 1, never 0. An unreadable or unlimited limit leaves the cap as it is.
    return std::min(cap, std::max<size_t>(1, static_cast<size_t>(limit.rlim_cur) / share));
}

void ClientBase::setSlowOutput(uint64_t floorPerSecond, const timeval& window)
{
    m_slowOutputFloor = floorPerSecond;
    m_slowOutputWindow = window;
    // The old timer goes so that the next one runs at the period of the new window. A floor of 0
    // leaves no timer at all.
    if (m_paceTimer && m_poller)
        m_poller->removeTimer(m_paceTimer);
    m_paceTimer = nullptr;
    armPaceSampling();
}

bool ClientBase::isSlowOutput(const TCPBufferedSocket& connection, const timeval& now) const
{
    return m_slowOutputFloor != 0 && connection.isDeliveringBelow(now, m_slowOutputFloor, m_slowOutputWindow);
}

void ClientBase::armPaceSampling()
{
    if (m_paceTimer || m_slowOutputFloor == 0 || !m_poller)
        return;
    // Four samples a window: the measure covers the whole window however it falls.
    const int64_t periodUs = (static_cast<int64_t>(m_slowOutputWindow.tv_sec) * 1000000 + m_slowOutputWindow.tv_usec) /
                             static_cast<int64_t>(OutputPace::Samples - 1);
    // periodUs is the window in microseconds divided by Samples - 1. Dividing by 1000000 and
    // taking the remainder split it back into a timeval, so 1500000 µs becomes {1, 500000}.
    const timeval period {static_cast<time_t>(periodUs / 1000000), static_cast<suseconds_t>(periodUs % 1000000)};
    m_paceTimer = m_poller->addTimer(period, onPaceSample, this);
}

void ClientBase::onPaceSample(int, short, void* arg)
{
    auto* self = static_cast<ClientBase*>(arg);
    const timeval now = Poller::getTime();
    // Every TCP connection is sampled with the same time value; other entries are skipped.
    for (const auto& entry : self->m_connections) {
        if (auto* tcp = dynamic_cast<TCPBufferedSocket*>(entry.second))
            tcp->sampleOutputPace(now);
    }
}

bool ClientBase::dropOldestIdle(const ConnectionTest& spare, const ConnectionTest& among, bool anyOutput)
{
    const timeval now = Poller::getTime();
    TCPBufferedSocket* oldest = nullptr;
    bool oldestIsSlow = false;
    for (const auto& entry : m_connections) {
        auto* tcp = dynamic_cast<TCPBufferedSocket*>(entry.second);
        if (!tcp || (among && !among(*tcp)))
            continue;
        // Output still queued is data on its way (a list to a slow reader, say), unless
        // the peer takes almost none of it; output that never moves goes by the
        // output-stall time-out.
        const bool slow = isSlowOutput(*tcp, now);
        const bool idle =
            !tcp->isWaitingForUs() && (anyOutput || tcp->getOutputLength() == 0) && !(spare && spare(*tcp));
        if (!slow && !idle)
            continue;
        // Strict < keeps the first one met on equal times. The map is ordered by handle, so among
        // ties the lowest handle goes.
        if (!oldest || timercmp(&tcp->getLastCommandTime(), &oldest->getLastCommandTime(), <)) {
            oldest = tcp;
            oldestIsSlow = slow;
        }
    }
    if (!oldest)
        return false;
    static Log::Throttle throttle;
    LOG_THROTTLED(throttle, Log::Level::Debug,
                  m_name << " full: dropping the " << (oldestIsSlow ? "slow" : "idle") << " connection of "
                         << oldest->getRemoteAddress().toString(true));
    // The reason says why this one was chosen: slow output first, then idle with nothing queued.
    // Otherwise output was still queued, which can only be picked when anyOutput is set.
    disconnect(oldest, oldestIsSlow                     ? "Slow connection dropped for a new one"
                       : oldest->getOutputLength() == 0 ? "Idle connection dropped for a new one"
                                                        : "Connection dropped for a new one from its address");
    return true;
}

void ClientBase::disconnect(Socket* socket, const std::string& reason)
{
    ASSERT(socket);
    if (auto* tcp = dynamic_cast<TCPBufferedSocket*>(socket)) {
        // close() runs only while the connection is still open, so a reason given by an earlier
        // close is the one that stays.
        if (!tcp->isClosed())
            tcp->close(reason);
        closeConnection(socket);
    } else {
        closeUDPConnection(socket);
    }
}

void ClientBase::closeAll()
{
    // The loop walks a copy, because each close erases from m_connections and a subclass close may
    // release other connections too.
    const std::map<int, Socket*> open = m_connections;
    for (const auto& [fd, socket] : open) {
        if (getConnection(fd) != socket)
            continue;   // released by an earlier close in this loop
        auto* tcp = dynamic_cast<TCPBufferedSocket*>(socket);
        try {
            if (tcp) {
                if (!tcp->isClosed())
                    tcp->close("Client stopped");
                closeConnection(socket);
            } else {
                closeUDPConnection(socket);
            }
        } catch (...) {
            LOG_ERROR("Exception closing a connection of " << m_name << ": " << currentExceptionText());
        }
        // An override that failed or forgot the release: do the base one.
        if (getConnection(fd) == socket) {
            if (tcp)
                ClientBase::closeConnection(socket);
            else
                ClientBase::closeUDPConnection(socket);
        }
    }
    // Pending connects and listeners are freed from copies of the sets, so the loop is not
    // disturbed if freeing takes an entry out of a set. Both sets are cleared afterwards.
    for (bufferevent* bev : std::set<bufferevent*>(m_pendingConnects))
        Poller::freeBufferEvent(bev);
    m_pendingConnects.clear();
    if (m_poller) {
        for (evconnlistener* listener : std::set<evconnlistener*>(m_listeners))
            m_poller->freeListener(listener);
    }
    m_listeners.clear();
    // Inside a callback, the graveyard waits for the reaper timer, since the connection running
    // the callback may be in it.
    if (m_callbackDepth == 0)
        reap();
}

void ClientBase::dropAfterException(Socket* socket, const char* where) noexcept
{
    try {
        LOG_ERROR("Exception in " << where << " of a " << m_name << " connection: " << currentExceptionText());
        if (!socket || getConnection(socket->getSocket()) != socket)
            return;
        if (!dynamic_cast<TCPBufferedSocket*>(socket))
            return;   // the UDP endpoint stays; only that datagram is lost
        try {
            disconnect(socket);
        } catch (...) {
            LOG_ERROR("Exception dropping a " << m_name << " connection: " << currentExceptionText());
        }
        // If disconnect() threw or an override left the entry in place, the base close releases
        // it.
        if (getConnection(socket->getSocket()) == socket)
            ClientBase::closeConnection(socket);
    } catch (...) {
        // Logging itself failed (out of memory): nothing more to do.
    }
}

void ClientBase::eraseConnection(Socket* socket)
{
    auto it = m_connections.find(socket->getSocket());
    // The entry under the handle may be missing or may map another object; the map is then scanned
    // for this pointer. A connection not mapped at all leaves the map unchanged.
    if (it == m_connections.end() || it->second != socket)
        it = std::find_if(m_connections.begin(), m_connections.end(),
                          [socket](const auto& entry) { return entry.second == socket; });
    if (it != m_connections.end())
        m_connections.erase(it);
}

void ClientBase::eraseConnection(int socket)
{
    m_connections.erase(socket);
}

bool ClientBase::isBuried(const Socket* socket) const
{
    return std::any_of(m_graveyard.begin(), m_graveyard.end(),
                       [socket](const std::unique_ptr<Socket>& dead) { return dead.get() == socket; });
}

void ClientBase::deleteLater(Socket* socket)
{
    m_graveyard.emplace_back(socket);
    if (!m_poller && m_callbackDepth == 0) {
        reap();
        return;
    }
    // Only one reaper timer exists at a time. Sockets buried later join the graveyard and go in
    // the same pass.
    if (!m_reaper)
        m_reaper = m_poller->addSingleShot(timeval {0, 0}, onReap, this);
}

void ClientBase::onReap(int, short, void* arg)
{
    auto* self = static_cast<ClientBase*>(arg);
    // The timer is removed and cleared before reap(), so a deleteLater() called from a destructor
    // during reap() arms a new one.
    self->m_poller->removeTimer(self->m_reaper);
    self->m_reaper = nullptr;
    self->reap();
}

void ClientBase::reap()
{
    // Destructors may close other things; work on a detached list.
    std::vector<std::unique_ptr<Socket>> dead;
    // Swapping first means that sockets buried by these destructors land in the fresh m_graveyard,
    // not in the vector being destroyed.
    dead.swap(m_graveyard);
}

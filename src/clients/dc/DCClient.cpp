/*
 * Manages direct peer connections: it listens for incoming ones, starts outgoing ones within
 * several limits, and admits or drops connections as they arrive and as peers become known. An
 * outgoing connect must pass refuseConnect's per-address and per-minute bounds, then either starts
 * at once or waits in m_connectQueue. The queue is drained by a zero-delay single-shot timer as
 * pending connects end. m_outgoing maps each started bufferevent to its target and the expectation
 * it spent. Expectations, made by expectConnect for a nick, let connects go past the general
 * per-minute budget. giveBack returns their connects when a connect fails or is refused, or when
 * its connection closes before admitPeer.
 */
#include "clients/dc/DCClient.h"

#include <algorithm>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <event2/bufferevent.h>

#include "CallbackGuard.h"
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
    // Only IPv4 addresses are accepted, because IpAddress holds a 32-bit address.
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return false;
    address = IpAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
    return true;
}

} // namespace

DCClient::DCClient()
    : ClientBase("DCClient"), m_engineMediator(std::make_unique<DCEngineMediator>()), m_mediator(m_engineMediator.get())
{
    setSlowOutput(SlowOutputFloor, SlowOutputWindow);
}

DCClient::~DCClient()
{
    // The close operation below needs this client whole.
    closeAll();
    // The timer is removed so that its callback can never run with a destroyed client.
    if (m_queueTimer && getPoller())
        getPoller()->removeTimer(m_queueTimer);
}

void DCClient::setMediator(DCPeerMediator* mediator)
{
    // Passing null restores the engine's own mediator, so m_mediator is never null.
    m_mediator = mediator ? mediator : m_engineMediator.get();
}

void DCClient::start()
{
    Settings* settings = Settings::getInstance();
    // Passive mode opens no port at all.
    if (settings->get(Settings::StrSetting::ConnectionMode) == "passive")
        return;
    const int32_t port = settings->get(Settings::IntSetting::TCPPort);
    // When listen fails even on port 0, the hub is switched to passive mode.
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
    // If the configured port cannot be opened, the call is retried with port 0 so the system picks
    // a free one; only a failure then is fatal.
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
    // The address is used only for the log line, so a failed read is ignored.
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
    // When the socket's address cannot be read, the answer is NoPort.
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

size_t DCClient::countAddress(uint32_t address) const
{
    size_t count = 0;
    for (const auto& entry : connections()) {
        // Unlike countNick, this counts connections already closed, and any TCP connection, not
        // only DC ones.
        const auto* connection = dynamic_cast<const TCPBufferedSocket*>(entry.second);
        if (connection && connection->getRemoteAddress().address == address)
            ++count;
    }
    return count;
}

size_t DCClient::countConnectsInFlight(uint32_t address) const
{
    size_t count = 0;
    // m_outgoing can keep entries for connects that ended without a report; isPendingConnect
    // leaves those out.
    for (const auto& [bev, to] : m_outgoing) {
        if (to.address == address && isPendingConnect(bev))
            ++count;
    }
    // Queued connects count as well, so a burst to one address is bounded before any of them
    // starts.
    for (const QueuedConnect& queued : m_connectQueue) {
        if (queued.address.address == address)
            ++count;
    }
    return count;
}

const char* DCClient::refuseConnect(const IpAddress& address, ConnectClock::time_point now, bool& reserved)
{
    const size_t inFlight = countConnectsInFlight(address.address);
    // Open connections and connects under way share one bound; with 2 open and 1 under way, a
    // MaxConnectionsPerAddress of 3 refuses.
    if (inFlight >= MaxConnectsInFlightPerAddress)
        return "connects under way to that address";
    if (countAddress(address.address) + inFlight >= MaxConnectionsPerAddress)
        return "connections open to that address";
    // The bounds on all come before the address's own, and are counted only after it: a
    // flood at one address must not use up the connects of everyone else.
    reserved = !m_allConnects.hasRoom(now);
    // Once the general budget is full, a connect may use the reserve m_expectedConnects, but only
    // to a known peer or while an expectation is open. Nothing is taken here; connectToPeer takes
    // from the budget that reserved names.
    if (reserved &&
        !((isKnownPeer(address.address, now) || openExpectation(now)) && m_expectedConnects.hasRoom(now)))
        return "connects this minute";
    // Unlike the two general budgets, which connectToPeer takes from after its queue check, the
    // address's budget is spent by this check itself.
    if (!m_connectBudget.take(address.toString(false), now))
        return "connects this minute to that address";
    return nullptr;
}

bool DCClient::connectToPeer(const IpAddress& address)
{
    // A single time value serves every budget and expectation check, so refuseConnect and the
    // takes below agree on which expectation is open.
    const ConnectClock::time_point now = ConnectClock::now();
    bool reserved = false;
    if (const char* refusal = refuseConnect(address, now, reserved)) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "Not connecting to " << address.toString(true) << ": enough " << refusal);
        return false;
    }
    // A connect starts now only below the pending limit and with nothing queued, so queued
    // connects keep their order.
    const bool startNow = pendingConnectCount() < MaxPendingConnects && m_connectQueue.empty();
    if (!startNow && m_connectQueue.size() >= MaxQueuedConnects) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "Not connecting to " << address.toString(true) << ": " << pendingConnectCount() << " connecting, "
                                           << m_connectQueue.size() << " waiting");
        return false;
    }
    uint64_t expectation = 0;
    // reserved decides which budget pays: the general one, or the reserve for expected peers.
    if (!reserved) {
        m_allConnects.take(now);
    } else {
        m_expectedConnects.take(now);
        // A known peer spends no expectation. Otherwise the oldest open expectation loses one
        // connect; refuseConnect found it open at the same time value. Its id travels with the
        // connect so that a failure can return the connect.
        if (!isKnownPeer(address.address, now)) {
            Expectation* open = openExpectation(now);
            --open->left;
            expectation = open->id;
        }
    }
    if (startNow)
        return startConnect(address, expectation);
    // The queue time is Poller time, checked later against QueuedConnectLifetime.
    m_connectQueue.push_back({address, Poller::getTime(), expectation});
    scheduleQueuedConnects();
    return true;
}

void DCClient::expectConnect(const std::string& nick)
{
    // When the list is full, the oldest expectation makes way.
    if (m_expectations.size() >= MaxExpectations)
        m_expectations.pop_front();
    m_expectations.push_back({++m_lastExpectation, nick, ConnectClock::now() + ExpectedConnectWait});
}

void DCClient::giveBack(uint64_t expectation)
{
    for (Expectation& open : m_expectations) {
        // A met expectation stays at zero, and left never rises above ConnectsPerExpectation, so
        // returned connects cannot add new ones.
        if (open.id == expectation && !open.met && open.left < ConnectsPerExpectation)
            ++open.left;
    }
}

DCClient::Expectation* DCClient::openExpectation(ConnectClock::time_point now)
{
    // Only the front is pruned; what is returned is the oldest expectation that is neither expired
    // nor used up.
    while (!m_expectations.empty() && (m_expectations.front().until <= now || m_expectations.front().left == 0))
        m_expectations.pop_front();
    return m_expectations.empty() ? nullptr : &m_expectations.front();
}

bool DCClient::isKnownPeer(uint32_t address, ConnectClock::time_point now)
{
    const auto known = m_knownPeers.find(address);
    if (known == m_knownPeers.end())
        return false;
    // A stale entry is erased when it is looked up.
    if (now - known->second < KnownPeerMemory)
        return true;
    m_knownPeers.erase(known);
    return false;
}

bool DCClient::admitPeer(DCConnection& connection)
{
    const std::string& nick = connection.getRemoteNick();
    if (connection.isOutgoing()) {
        // A connect of ours met a peer: what its address asks later is no flood's, and the
        // nick's expectation is met, so the flood may not spend what is left of it.
        const ConnectClock::time_point now = ConnectClock::now();
        // When the list is full and the address is new, the entry with the oldest time is evicted,
        // which keeps the size at MaxKnownPeers.
        if (m_knownPeers.size() >= MaxKnownPeers && !m_knownPeers.count(connection.getRemoteAddress().address)) {
            m_knownPeers.erase(std::min_element(m_knownPeers.begin(), m_knownPeers.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        m_knownPeers[connection.getRemoteAddress().address] = now;
        for (Expectation& expectation : m_expectations) {
            if (expectation.nick == nick) {
                expectation.met = true;
                expectation.left = 0;
            }
        }
    }
    // Once the connection is admitted, its expectation's connect is spent for good, and closing it
    // no longer gives the connect back.
    m_onExpectation.erase(&connection);
    const size_t limit = connectionLimit();
    // Past the limit, only a download of ours may push another connection out.
    if (connectionCount() <= limit)
        return true;
    if (connection.getOwnDirection() != DCConnection::Download) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "Peer connection of " << Log::quote(nick) << " refused: " << limit << " open, all busy");
        return false;
    }
    // noSource matches every other DC connection that is not a download of ours.
    const ConnectionTest noSource = [&connection](const TCPBufferedSocket& socket) {
        const auto* dc = dynamic_cast<const DCConnection*>(&socket);
        return dc && dc != &connection && dc->getOwnDirection() != DCConnection::Download;
    };
    // If dropOldestIdle drops a connection under the young-outgoing test and noSource, the
    // download is admitted.
    if (dropOldestIdle(youngOutgoing(), noSource))
        return true;
    // Otherwise the open non-download with the latest creation time is disconnected.
    DCConnection* youngest = nullptr;
    for (const auto& entry : connections()) {
        auto* dc = dynamic_cast<DCConnection*>(entry.second);
        if (dc && !dc->isClosed() && noSource(*dc) &&
            (!youngest || timercmp(&dc->getCreationTime(), &youngest->getCreationTime(), >)))
            youngest = dc;
    }
    // Sources alone beyond the limit: they were let in, they stay.
    if (youngest)
        disconnect(youngest, "Connection dropped for a source of ours");
    // The download is admitted even when nothing could be dropped.
    return true;
}

bool DCClient::startConnect(const IpAddress& address, uint64_t expectation)
{
    ASSERT(getPoller());
    bufferevent* bev = getPoller()->connectTCP(address.address, address.port, std::string(), this);
    if (!bev)
        return false;
    // Connects that closeAll() dropped never reported back.
    if (m_outgoing.size() > pendingConnectCount()) {
        // This prune runs only when the map holds more entries than there are pending connects,
        // and it erases every entry that is no longer pending.
        for (auto it = m_outgoing.begin(); it != m_outgoing.end();)
            it = isPendingConnect(it->first) ? std::next(it) : m_outgoing.erase(it);
    }
    // The entry stays until createConnection, onConnectError or onConnectTimeout removes it.
    m_outgoing[bev] = {address.address, expectation};
    return true;
}

void DCClient::scheduleQueuedConnects()
{
    // A non-null m_queueTimer means a run is already scheduled, so at most one timer exists.
    if (m_connectQueue.empty() || m_queueTimer || !getPoller())
        return;
    // With zero delay, the queue runs from the event loop rather than inside the caller, such as
    // onConnectTimeout.
    m_queueTimer = getPoller()->addSingleShot(timeval {0, 0}, onQueuedConnects, this);
}

void DCClient::onQueuedConnects(int, short, void* arg)
{
    auto* self = static_cast<DCClient*>(arg);
    // The timer is cleared before the work so that a later scheduleQueuedConnects can set a new
    // one; exceptions are caught so none escapes into the event loop.
    self->getPoller()->removeTimer(self->m_queueTimer);
    self->m_queueTimer = nullptr;
    try {
        self->startQueuedConnects();
    } catch (...) {
        LOG_ERROR("Exception starting queued peer connects: " << currentExceptionText());
    }
}

void DCClient::startQueuedConnects()
{
    const timeval now = Poller::getTime();
    // Stale entries are skipped without taking a pending slot.
    while (!m_connectQueue.empty() && pendingConnectCount() < MaxPendingConnects) {
        const QueuedConnect next = m_connectQueue.front();
        m_connectQueue.pop_front();
        // The peer has stopped waiting for us by now.
        if (now.tv_sec - next.queued.tv_sec > QueuedConnectLifetime)
            continue;
        // A failed start is not retried, and the loop moves on.
        startConnect(next.address, next.expectation);
    }
}

void DCClient::onConnectError(bufferevent* bev)
{
    // A connect error is handled exactly like a timeout.
    onConnectTimeout(bev);
}

void DCClient::onConnectTimeout(bufferevent* bev)
{
    const auto ours = m_outgoing.find(bev);
    if (ours != m_outgoing.end()) {
        // The expectation's connect comes back, and removing the entry frees a pending slot for
        // the queue.
        giveBack(ours->second.expectation);
        m_outgoing.erase(ours);
    }
    scheduleQueuedConnects();
}

ClientBase::ConnectionTest DCClient::youngOutgoing() const
{
    // A connection of ours waits a moment for the peer's first request; after that, or
    // once it serves the peer, it is judged like any other: a crowd that has us connect
    // to it must not hold every place.
    timeval before;
    const timeval now = Poller::getTime();
    // before = now - FirstRequestWait; with a wait of 10 s at now = 100 s, connections created
    // after 90 s count as young.
    timersub(&now, &FirstRequestWait, &before);
    return [before](const TCPBufferedSocket& connection) {
        const auto* dc = dynamic_cast<const DCConnection*>(&connection);
        return dc && dc->isOutgoing() && !dc->hasRequested() && timercmp(&dc->getCreationTime(), &before, >);
    };
}

bool DCClient::makeRoomFor(uint32_t address, bool outgoing)
{
    const ConnectionTest ours = youngOutgoing();
    // The per-address limit is checked here only for incoming connections, because outgoing ones
    // passed refuseConnect.
    if (!outgoing && countAddress(address) >= MaxConnectionsPerAddress) {
        const ConnectionTest fromThere = [address](const TCPBufferedSocket& connection) {
            return connection.getRemoteAddress().address == address;
        };
        // Within its own share a list on its way is cheap to send again: only transfers
        // and answers we owe keep a place from a newcomer of the same address.
        if (!dropOldestIdle(ours, fromThere, true)) {
            static Log::Throttle throttle;
            LOG_THROTTLED(throttle, Log::Level::Debug,
                          "Peer connection refused: " << MaxConnectionsPerAddress << " open with "
                                                      << IpAddress(address, 0).toString(false) << ", all busy");
            return false;
        }
    }
    // At the overall limit, a young idle outgoing connection is dropped if one exists; failing
    // that, newcomers are still let in up to MaxConnectionsOnTrial beyond the limit (with a limit
    // of 100 and 10, the 110th is refused).
    if (connectionCount() >= connectionLimit() && !dropOldestIdle(ours) &&
        connectionCount() >= connectionLimit() + MaxConnectionsOnTrial) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug, "Peer connection refused: " << connectionCount() << " open, all busy");
        return false;
    }
    return true;
}

Socket* DCClient::createConnection(bufferevent* bev)
{
    const auto ours = m_outgoing.find(bev);
    // A bufferevent we started is outgoing; any other one was accepted.
    const bool outgoing = ours != m_outgoing.end();
    uint32_t address = 0;
    uint64_t expectation = 0;
    if (outgoing) {
        address = ours->second.address;
        expectation = ours->second.expectation;
        m_outgoing.erase(ours);
        // A pending slot is free now, so the queue may move on.
        scheduleQueuedConnects();
    } else {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        // The address stays 0 when the peer's address cannot be read or is not IPv4.
        if (getpeername(bufferevent_getfd(bev), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET)
            address = ntohl(peer.sin_addr.s_addr);
    }
    if (!makeRoomFor(address, outgoing)) {
        // A refused connection returns its expectation's connect.
        giveBack(expectation);
        return nullptr;
    }
    auto* connection = new DCConnection(bev, *m_mediator);
    // The expectation is kept until admitPeer or closeConnection removes it.
    if (expectation)
        m_onExpectation[connection] = expectation;
    connection->setOutgoing(outgoing);
    // Each new connection takes the client's current timeouts.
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
    const auto onExpectation = m_onExpectation.find(connection);
    // The entry is erased here, so only the first close gives the connect back.
    if (onExpectation != m_onExpectation.end()) {
        giveBack(onExpectation->second);
        m_onExpectation.erase(onExpectation);
    }
    // Logging and removing the source happen only while this connection is still the one
    // registered for its socket.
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
    // The base class does the actual close.
    ClientBase::closeConnection(socket);
}

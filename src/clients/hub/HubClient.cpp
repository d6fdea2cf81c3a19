#include "clients/hub/HubClient.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <event2/dns.h>
#include <event2/util.h>

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "Text.h"
#include "TimeVal.h"
#include "clients/dc/DCCommands.h"
#include "clients/dc/DCClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/IpAddress.h"

namespace
{
// The peer listener or the search socket could not be opened: peers cannot reach us.
// (A hub session tested on its own has neither client.)
bool aListenerFailed()
{
    ClientManager* manager = ClientManager::getInstance();
    const auto* dc = static_cast<DCClient*>(manager->getClient("DCClient"));
    const auto* udp = static_cast<UDPClient*>(manager->getClient("UDPClient"));
    return (dc && dc->getPort() == DCClient::NoPort) || (udp && udp->getPort() == UDPClient::NoPort);
}
} // namespace

HubClient::HubClient() : ClientBase("HubClient")
{
    loadAddress();
    // Discovery runs on the worker's thread: neither the start nor the loop waits for it.
    m_upnp.start();
}

HubClient::~HubClient()
{
    m_stopped = true;
    stopAnswerTimer();
    cancelReconnect();
    cancelLookup();
    Poller::freeResolver(m_dns);
}

void HubClient::loadAddress()
{
    Settings* settings = Settings::getInstance();
    m_hubHost = settings->get(Settings::StrSetting::HubHost);
    const int32_t port = settings->get(Settings::IntSetting::HubPort);
    m_hubPort = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 411;
}

void HubClient::start()
{
    m_stopped = false;
    connect();
}

void HubClient::stop()
{
    // Nothing reconnects once stopped: a pending timer would fire on a deleted client.
    m_stopped = true;
    stopAnswerTimer();
    cancelReconnect();
    cancelLookup();
    m_connecting = false;
    if (m_hubConnection)
        m_hubConnection->close("HubClient::Stop");
}

void HubClient::connect()
{
    ASSERT(getPoller() && getPoller()->inLoopThread());
    if (m_stopped || m_connecting)
        return;
    // A second connection never replaces a live one.
    if (m_hubConnection && !m_hubConnection->isClosed())
        return;
    LOG_DEBUG("Try connect to hub " << m_hubHost << ":" << m_hubPort);
    m_connecting = true;
    m_lookupPort = m_hubPort;
    const std::string host = m_hubHost;
    loadAddress();

    // The lookup runs on the loop, bounded in time, so an unresolvable host never
    // holds the engine.
    if (!m_dns) {
        m_dns = evdns_base_new(getPoller()->base(),
                               EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
        if (m_dns) {
            char seconds[32];
            snprintf(seconds, sizeof seconds, "%ld.%06ld", static_cast<long>(m_timing.lookupTimeout.tv_sec),
                     static_cast<long>(m_timing.lookupTimeout.tv_usec));
            evdns_base_set_option(m_dns, "timeout:", seconds);
            evdns_base_set_option(m_dns, "attempts:", "2");
        }
    }
    if (!m_dns) {
        lookupFailed();
        return;
    }
    evutil_addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Answers from the hosts file or a numeric host call back before this returns.
    evdns_getaddrinfo_request* request = evdns_getaddrinfo(m_dns, host.c_str(), nullptr, &hints, &HubClient::onLookup, this);
    if (request && m_connecting)
        m_lookup = request;
}

void HubClient::onLookup(int result, addrinfo* addresses, void* arg)
{
    if (result == EVUTIL_EAI_CANCEL) {
        if (addresses)
            evutil_freeaddrinfo(addresses);
        return;   // the client is stopping; it may be gone
    }
    static_cast<HubClient*>(arg)->onLookupDone(result, addresses);
}

void HubClient::onLookupDone(int result, addrinfo* addresses)
{
    m_lookup = nullptr;
    std::string address;
    if (result == 0 && addresses && addresses->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
        address = IpAddress(ntohl(in->sin_addr.s_addr), 0).toString();
    }
    if (addresses)
        evutil_freeaddrinfo(addresses);
    if (address.empty() || !ClientBase::connect(address, m_lookupPort)) {
        lookupFailed();
        return;
    }
}

void HubClient::lookupFailed()
{
    m_connecting = false;
    LOG_WARN("Error create connection to hub (DNS?)");
    scheduleReconnect(m_timing.afterLookupFailure, false);
}

void HubClient::cancelLookup()
{
    if (m_lookup) {
        evdns_getaddrinfo_request* request = m_lookup;
        m_lookup = nullptr;
        evdns_getaddrinfo_cancel(request);
    }
}

Socket* HubClient::createConnection(bufferevent* bev)
{
    m_connecting = false;
    if (m_stopped)
        return nullptr;
    auto* connection = new HubConnection(bev);
    const std::string& standIn = m_nicks.nickFor(connection->getRemoteAddress().toString(true), connection->getNick());
    if (!standIn.empty())
        connection->useStandIn(standIn);
    LOG_DEBUG("Connected to hub " << connection->getRemoteAddress().toString(true));
    if (auto* statistics = static_cast<StatisticClient*>(ClientManager::getInstance()->getClient("StatisticClient")))
        statistics->sendConnect();
    // An old connection still draining its output is left to close on its own.
    m_hubConnection = connection;
    chooseMode();
    return connection;
}

void HubClient::chooseMode()
{
    Settings* settings = Settings::getInstance();
    const std::string mode = settings->get(Settings::StrSetting::ConnectionMode);
    if (mode == "active") {
        setMode(aListenerFailed() ? Passive : Active);
        m_externalIp = settings->get(Settings::StrSetting::ExternalIp);
    } else if (mode == "passive") {
        setMode(Passive);
    } else if (mode != "auto") {
        // Only "auto" is detected: nothing would ever decide another value, and the session
        // would never log in.
        setMode(Passive);
    } else {
        // The engine registers all of these; a hub session tested on its own has none, and
        // a missing client just leaves its port out.
        ClientManager* manager = ClientManager::getInstance();
        auto* dc = static_cast<DCClient*>(manager->getClient("DCClient"));
        auto* udp = static_cast<UDPClient*>(manager->getClient("UDPClient"));
        const uint16_t tcpPort = dc ? dc->getPort() : DCClient::NoPort;
        const uint16_t udpPort = udp ? udp->getPort() : UDPClient::NoPort;
        if (aListenerFailed()) {
            setMode(Passive);
            return;
        }
        // Until the port checker decides, the mode stays "being detected".
        setMode(Detecting);
        if (dc)
            mapTcpPort(tcpPort);
        if (udp)
            mapUdpPort(udpPort);
        auto* checker = static_cast<PortChecker*>(manager->getClient("PortChecker"));
        if (checker && mode == "auto") {
            checker->setExternalIp(m_externalIp);
            if (dc)
                checker->addTcpPort(tcpPort);
            if (udp)
                checker->addUdpPort(udpPort);
        }
    }
}

void HubClient::onConnectError(bufferevent*)
{
    m_connecting = false;
    LOG_WARN("Error connecting to hub");
    scheduleReconnect(m_timing.afterConnectError, false);
}

void HubClient::onConnectTimeout(bufferevent*)
{
    m_connecting = false;
    LOG_WARN("Error connecting to hub (Timeout)");
    scheduleReconnect(m_timing.afterConnectTimeout, false);
}

void HubClient::closeConnection(Socket* socket)
{
    const bool current = socket && socket == m_hubConnection;
    if (current) {
        LOG_INFO("Hub connection closed: " << m_hubConnection->getCloseReason());
        m_hubConnection = nullptr;
        if (auto* statistics = static_cast<StatisticClient*>(ClientManager::getInstance()->getClient("StatisticClient")))
            statistics->sendConnect();
    }
    ClientBase::closeConnection(socket);
    // Only the loss of the current connection reconnects, and a redirect's pending
    // reconnect is kept: one new connection, to the new address.
    if (current && !m_stopped)
        scheduleReconnect(m_timing.afterClose, false);
}

// Scheduled before the connection closes: its close keeps a pending reconnect.
void HubClient::onNickRefused(bool standIn, bool passwordAsked)
{
    // A nick the hub has not refused yet waits only as long as after any close.
    const NickKeeper::Pauses pauses {m_timing.afterNickRefused, m_timing.afterClose, m_timing.longestNickRefusedPause};
    scheduleReconnect(m_nicks.refused(standIn, passwordAsked, pauses), true);
}

bool HubClient::onOwnNickFree(bool fromList)
{
    if (!m_nicks.ownNickFree(fromList))
        return false;
    scheduleReconnect(m_timing.afterNickFree, true);
    return true;
}

void HubClient::setAddressAndReconnect(const timeval& delay, const std::string& host, uint16_t port)
{
    m_hubHost = host;
    m_hubPort = port;
    scheduleReconnect(delay, true);
}

void HubClient::scheduleReconnect(const timeval& delay, bool replace)
{
    if (m_stopped)
        return;
    if (m_reconnectTimer) {
        if (!replace)
            return;
        cancelReconnect();
    }
    ASSERT(getPoller());
    m_reconnectTimer = getPoller()->addSingleShot(delay, &HubClient::onReconnectTimer, this);
    if (!m_reconnectTimer)
        LOG_ERROR("HubClient: cannot schedule a reconnect");
}

void HubClient::cancelReconnect()
{
    if (m_reconnectTimer) {
        getPoller()->removeTimer(m_reconnectTimer);
        m_reconnectTimer = nullptr;
    }
}

void HubClient::onReconnectTimer(int, short, void* arg)
{
    auto* self = static_cast<HubClient*>(arg);
    self->cancelReconnect();
    self->connect();
}

void HubClient::setMode(int32_t mode)
{
    const int32_t old = m_mode;
    m_mode = mode;
    if ((mode == Passive || mode == Active) && mode != old && m_hubConnection) {
        m_hubConnection->setMyINFOMark();
        // Peers read the mode from $MyINFO: tell it soon, not at the next periodic tick.
        m_hubConnection->sendMyINFOSoon();
    }
    // A search sent while we were passive may go out again in the active form.
    if (old == Passive && mode == Active && m_hubConnection && m_hubConnection->isAdmitted())
        notifySearchReady();
}

std::string HubClient::getNick() const
{
    return m_hubConnection ? m_hubConnection->getNick() : std::string();
}

std::string HubClient::getWireNick() const
{
    return m_hubConnection ? m_hubConnection->getWireNick() : std::string();
}

void HubClient::setShareSize(int64_t size)
{
    const bool changed = size != m_shareSize;
    m_shareSize = size;
    if (changed && m_hubConnection) {
        m_hubConnection->setMyINFOMark();
        m_hubConnection->sendMyINFOSoon();
    }
}

bool HubClient::isConnected() const
{
    return m_hubConnection && !m_hubConnection->isClosed();
}

bool HubClient::send(const std::string& text)
{
    ASSERT(!getPoller() || getPoller()->inLoopThread());
    if (!m_hubConnection || !m_hubConnection->isAdmitted() || m_hubConnection->isClosed())
        return false;
    return m_hubConnection->Socket::send(text.data(), static_cast<int>(text.size())) > 0;
}

// The peer's nick is kept in UTF-8 and goes out in the hub's code page.
bool HubClient::requestConnection(const std::string& nick)
{
    const std::string wireNick = Text::fromUtf8(nick, DCCommands::HubCharset);
    if (m_mode == Active) {
        auto* dc = dynamic_cast<DCClient*>(ClientManager::getInstance()->getClient("DCClient"));
        if (!dc)
            return false;
        return send("$ConnectToMe " + wireNick + " " + m_externalIp + ":" + std::to_string(dc->getPort()) + "|");
    }
    return send("$RevConnectToMe " + getWireNick() + " " + wireNick + "|");
}

bool HubClient::answerConnectRequest(const std::string& nick)
{
    if (!m_answers.ask(nick, loopMilliseconds())) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug, "Not answering the connect request of " << Log::quote(nick)
                                                                                            << ": too many nicks ask");
        return false;
    }
    answerWaiting();
    return true;
}

void HubClient::answerWaiting()
{
    auto* dc = dynamic_cast<DCClient*>(ClientManager::getInstance()->getClient("DCClient"));
    // As for our connects: a nick with its connections open needs no more.
    const auto drop = [this, dc](const std::string& nick) {
        return m_mode != Active || (dc && dc->countNick(nick) >= DCClient::MaxConnectionsPerNick);
    };
    const int64_t now = loopMilliseconds();
    for (std::string nick = m_answers.next(now, drop); !nick.empty(); nick = m_answers.next(now, drop))
        requestConnection(nick);
    stopAnswerTimer();
    const int64_t due = m_answers.nextDue(now);
    if (due < 0 || !getPoller())
        return;
    const int64_t wait = std::max<int64_t>(due - now, 1);
    m_answerTimer = getPoller()->addSingleShot(timevalFromMicros(wait * 1000), &HubClient::onAnswerTimer, this);
    if (!m_answerTimer)
        LOG_ERROR("HubClient: cannot schedule the waiting connect requests");
}

void HubClient::onAnswerTimer(int, short, void* arg)
{
    auto* self = static_cast<HubClient*>(arg);
    self->stopAnswerTimer();
    self->answerWaiting();
}

void HubClient::stopAnswerTimer()
{
    if (m_answerTimer) {
        getPoller()->removeTimer(m_answerTimer);
        m_answerTimer = nullptr;
    }
}

void HubClient::setTiming(const Timing& timing)
{
    m_timing = timing;
    m_answers = FairAnswers(answerLimits(timing));
}

FairAnswers::Limits HubClient::answerLimits(const Timing& timing)
{
    const auto ms = [](const timeval& t) { return timevalToMicros(t) / 1000; };
    return {MaxAnswersPerNickPerMinute, MaxAnswersPerMinute, ms(timing.answerSpan), MaxAnsweredNicks, ms(timing.answerWait)};
}

namespace {
// Every nick of a large hub could say it once; the oldest notes go first.
constexpr size_t MaxPassivePeers = 4096;
}

int64_t HubClient::loopSeconds() const
{
    return getPoller() ? getPoller()->now().tv_sec : Poller::getTime().tv_sec;
}

int64_t HubClient::loopMilliseconds() const
{
    return timevalToMicros(getPoller() ? getPoller()->now() : Poller::getTime()) / 1000;
}

void HubClient::notePassivePeer(const std::string& nick)
{
    if (m_passivePeers.size() >= MaxPassivePeers && !m_passivePeers.count(nick)) {
        m_passivePeers.erase(std::min_element(m_passivePeers.begin(), m_passivePeers.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    m_passivePeers[nick] = loopSeconds();
}

bool HubClient::isUnreachablePeer(const std::string& nick) const
{
    if (m_mode == Active)
        return false;
    const auto it = m_passivePeers.find(nick);
    if (it == m_passivePeers.end())
        return false;
    return loopSeconds() - it->second < m_timing.passivePeerMemory;
}

void HubClient::mapTcpPort(uint16_t port)
{
    m_upnp.addPortMapping(port, true, "Quarn Download Port (" + std::to_string(port) + " TCP)", 0);
}

void HubClient::mapUdpPort(uint16_t port)
{
    m_upnp.addPortMapping(port, false, "Quarn Search Port (" + std::to_string(port) + " UDP)", 0);
}

namespace {
std::function<void()>& searchReadyHandler()
{
    static std::function<void()> handler;
    return handler;
}
} // namespace

void HubClient::setSearchReadyHandler(std::function<void()> handler)
{
    searchReadyHandler() = std::move(handler);
}

void HubClient::notifySearchReady()
{
    if (const std::function<void()>& handler = searchReadyHandler())
        handler();
}

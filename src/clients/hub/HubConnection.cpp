#include "clients/hub/HubConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "Text.h"
#include "TimeVal.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCCommands.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/udp/UDPClient.h"
#include "clients/udp/UDPConnection.h"
#include "netcore/ClientManager.h"
#include "netcore/IpAddress.h"
#include "search/SearchResult.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"

namespace {
constexpr const char* ProtocolVersion = "1.0.7";
constexpr int HubPriority = 2;
// Share answers always offer this many free slots.
constexpr uint32_t ShareAnswerFreeSlots = 10;
constexpr std::string_view ExtendedProtocol = "EXTENDEDPROTOCOL";
// No blank before the "|": hubs take a trailing blank for a broken client's list.
constexpr const char* HubSupports = "$Supports UserIP2|";
// Keep-alive probes sent over the link timeout once the link has been idle for it.
constexpr int LinkProbes = 4;

// The kernel watches the link as well: it probes a link that has been idle for the link
// timeout, and gives up on a link whose sent bytes or probes go unacknowledged for as
// long. By default it would retransmit into a dead link for a quarter of an hour.
void watchLink(int socket, const timeval& linkTimeout)
{
    const int seconds = std::max(1, static_cast<int>(linkTimeout.tv_sec));
    const int interval = std::max(1, seconds / LinkProbes);
    const unsigned milliseconds =
        std::max(1u, static_cast<unsigned>(linkTimeout.tv_sec * 1000 + linkTimeout.tv_usec / 1000));
    const int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &LinkProbes, sizeof LinkProbes) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) != 0)
        LOG_WARN("Hub link: the kernel's keep-alive could not be set: " << strerror(errno));
}
} // namespace

HubConnection::HubConnection(bufferevent* bev) : TCPBufferedSocket(bev)
{
    setParser(&m_parser);
    setMaxInput(MaxInput);
    setHandler("Search", &HubConnection::onSearch);
    setHandler("Quit", &HubConnection::onQuit);
    setHandler("NickList", &HubConnection::onNickList);
    setHandler("HubName", &HubConnection::onHubName);
    setHandler("Supports", Handler {});
    setHandler("OpList", Handler {});
    setHandler("Lock", &HubConnection::onLock);
    setHandler("Hello", &HubConnection::onHello);
    setHandler("ValidateDenide", &HubConnection::onValidateDenide);
    setHandler("GetPass", &HubConnection::onGetPass);
    setHandler("chat", Handler {});
    setHandler("MyINFO", &HubConnection::onMyINFO);
    setHandler("SR", &UDPConnection::onSR);
    setHandler("ConnectToMe", &HubConnection::onConnectToMe);
    setHandler("RevConnectToMe", &HubConnection::onRevConnectToMe);
    setHandler("ForceMove", &HubConnection::onForceMove);
    setHandler("UserIP", &HubConnection::onUserIP);
    setPriority(HubPriority);

    std::string nick = Settings::getInstance()->get(Settings::StrSetting::Nick);
    if (!isUsableNick(nick)) {
        if (!nick.empty())
            LOG_WARN("Nick " << Log::quote(nick) << " cannot go to a hub; a random one is used");
        nick = makeRandomNick();
    }
    selectNick(nick);
}

HubConnection::~HubConnection()
{
    stopMyINFOTimer();
    removeTimer(m_myINFOSoonTimer);
    removeTimer(m_admissionTimer);
    removeTimer(m_keepAliveTimer);
    removeTimer(m_standInTimer);
}

void HubConnection::removeTimer(event*& timer)
{
    if (timer) {
        getPoller()->removeTimer(timer);
        timer = nullptr;
    }
}

void HubConnection::onConnected()
{
    const HubClient::Timing& timing = hubClient().getTiming();
    watchLink(getSocket(), timing.linkTimeout);
    m_sentAtKeepAlive = getSentTotal();
    m_keepAliveTimer = getPoller()->addTimer(timing.keepAlive, &HubConnection::onKeepAliveTimer, this);
    if (!m_keepAliveTimer)
        LOG_ERROR("HubConnection: cannot start the keep-alive timer");
}

// With $MyINFO sent only on a change, an idle session writes nothing for hours, and a
// link that died quietly would never be noticed. Hubs take a bare "|" for the heartbeat
// it is: no command, counted by no flood rule.
void HubConnection::onKeepAliveTimer(int, short, void* arg)
{
    auto* self = static_cast<HubConnection*>(arg);
    if (self->isClosed())
        return;
    if (self->getSentTotal() == self->m_sentAtKeepAlive)
        self->send("|", 1);
    self->m_sentAtKeepAlive = self->getSentTotal();
}

// A blank, '$' or '|' would end the nick's field or command on the wire and let the
// rest be read as commands of ours.
bool HubConnection::isUsableNick(const std::string& nick)
{
    return !nick.empty() && nick.find(' ') == std::string::npos && Text::isWireSafeName(nick);
}

std::string HubConnection::makeRandomNick()
{
    static const char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz_";
    srand(static_cast<unsigned>(time(nullptr)));
    const int n = 28 + rand() % 28;
    std::string nick;
    // Every pass draws once; every other pass keeps its character.
    for (int i = 0; i < n; ++i) {
        const int c = rand();
        if ((i & 1) == (n & 1))
            nick += Alphabet[c % 37];
    }
    return nick;
}

void HubConnection::selectNick(const std::string& nick)
{
    m_nick = nick;
    m_wireNick = Text::fromUtf8(nick, DCCommands::HubCharset);
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::Nick, nick);
    settings->save(settings->getConfigPath());
    LOG_TRACE("Selected nick: " << nick);
}

void HubConnection::useStandIn(const std::string& nick)
{
    LOG_INFO("The hub refused the nick " << Log::quote(m_nick) << ": this session logs in as " << nick);
    m_ownWireNick = m_wireNick;
    m_standIn = true;
    m_nick = nick;
    m_wireNick = Text::fromUtf8(nick, DCCommands::HubCharset);
}

HubClient& HubConnection::hubClient() const
{
    auto* client = dynamic_cast<HubClient*>(getClient());
    ASSERT(client);
    return *client;
}

// $Lock opens the login; we answer with the key and our nick in one write. A hub that
// speaks the extended protocol first learns that we want our own address ($UserIP):
// hubs send it only to clients that ask for it.
void HubConnection::onLock(IParser::ParsedCommandBase* command)
{
    if (m_loginState != WaitingLock) {
        close("Not wait Lock command");
        return;
    }
    const auto* lock = static_cast<DCParser::LockCommand*>(command);
    std::string reply;
    if (lock->lock.compare(0, ExtendedProtocol.size(), ExtendedProtocol) == 0)
        reply = HubSupports;
    reply += DCCommands::makeKeyCommand(lock->lock) + DCCommands::makeValidateNickCommand(m_wireNick);
    send(reply.data(), static_cast<int>(reply.size()));
    m_loginState = WaitingHello;
}

// Our own $Hello ends the login. After it, hubs announce every user who joins with a
// $Hello of his nick, ours included once they have added us.
void HubConnection::onHello(IParser::ParsedCommandBase* command)
{
    const auto* hello = static_cast<DCParser::HelloCommand*>(command);
    if (m_loginState == LoggedIn) {
        if (hello->nick == m_wireNick)
            admit("our $Hello");
        return;
    }
    if (m_loginState != WaitingHello) {
        close("Not wait Hello command");
        return;
    }
    m_loginState = LoggedIn;
    m_myINFOMark = true;
    hubClient().onNickTaken(m_standIn);
    if (m_standIn) {
        // A hub need not say that the user's nick left: it is tried again now and then.
        m_standInTimer = getPoller()->addSingleShot(hubClient().getTiming().standInRetry, &HubConnection::onStandInTimer, this);
        if (!m_standInTimer)
            LOG_ERROR("HubConnection: cannot start the stand-in timer");
    }
    // With the mode known the login ends at once, as other clients end it: a stream's
    // search waits for it. Else the tick tries again until the mode is decided.
    sendMyINFO();
    if (!m_loggedIn && !m_myINFOTimer)
        startMyINFOTimer(hubClient().getTiming().firstMyINFO);
}

void HubConnection::onValidateDenide(IParser::ParsedCommandBase*)
{
    nickRefused(false, "ValidateDenide");
}

// A refusal never costs the user his nick: the hub client tries it again, or a stand-in.
void HubConnection::nickRefused(bool passwordAsked, const char* reason)
{
    // Commands after our close are still handled: one refusal counts once.
    if (isClosed())
        return;
    hubClient().onNickRefused(m_standIn, passwordAsked);
    close(reason);
}

void HubConnection::onQuit(IParser::ParsedCommandBase* command)
{
    const std::string& nick = static_cast<DCParser::QuitCommand*>(command)->nick;
    m_listedUsers.remove(nick);
    if (m_standIn && nick == m_ownWireNick)
        ownNickFree("$Quit for it", false);
}

// Hubs send it at login to clients that do not take every user's $MyINFO instead, and
// again when a stand-in session asks for it: the user's nick may have gone before.
void HubConnection::onNickList(IParser::ParsedCommandBase* command)
{
    const std::vector<std::string>& nicks = static_cast<DCParser::NickListCommand*>(command)->nicks;
    m_nickListCame = true;
    // A list as long as the table leaves only its own last nicks in it: the rest would
    // only be noted to be forgotten again.
    size_t skipped = 0;
    if (nicks.size() >= MaxListedUsers) {
        m_listedUsers.clear();
        skipped = nicks.size() - MaxListedUsers;
    }
    for (auto nick = nicks.begin() + static_cast<std::ptrdiff_t>(skipped); nick != nicks.end(); ++nick)
        listUser(*nick);
    // Only the list we asked for tells about the user's nick: one sent before needs no answer.
    if (!m_nickListAsked)
        return;
    m_nickListAsked = false;
    if (std::find(nicks.begin(), nicks.end(), m_ownWireNick) == nicks.end())
        ownNickFree("not in the user list", true);
}

void HubConnection::onStandInTimer(int, short, void* arg)
{
    auto* self = static_cast<HubConnection*>(arg);
    self->removeTimer(self->m_standInTimer);
    self->ownNickFree("time to try it again", false);
}

void HubConnection::ownNickFree(const char* sign, bool fromList)
{
    if (isClosed() || !hubClient().onOwnNickFree(fromList))
        return;
    close(std::string("Back to the user's nick: ") + sign);
}

// The nick is registered on the hub under a password we do not have: the session goes
// on under the stand-in.
void HubConnection::onGetPass(IParser::ParsedCommandBase*)
{
    nickRefused(true, "GetPass");
}

void HubConnection::startMyINFOTimer(const timeval& interval)
{
    stopMyINFOTimer();
    m_myINFOTimer = getPoller()->addTimer(interval, &HubConnection::onMyINFOTimer, this);
    if (!m_myINFOTimer)
        LOG_ERROR("HubConnection: cannot start the MyINFO timer");
}

void HubConnection::stopMyINFOTimer()
{
    if (m_myINFOTimer) {
        getPoller()->removeTimer(m_myINFOTimer);
        m_myINFOTimer = nullptr;
    }
}

void HubConnection::onMyINFOTimer(int, short, void* arg)
{
    static_cast<HubConnection*>(arg)->sendMyINFO();
}

void HubConnection::buildMyINFO()
{
    const HubClient& client = hubClient();
    const int32_t slots = Settings::getInstance()->get(Settings::IntSetting::UploadSlots);
    m_myINFO = DCCommands::makeMyINFOCommand(m_wireNick, client.getDescription(), client.getClientName(),
                                             ProtocolVersion, client.getMode(),
                                             static_cast<uint32_t>(slots), client.getShareSize());
}

// Hubs count $MyINFOs (PtokaX by default drops a user who sends more than 30 in 15
// minutes) and relay each one to every user: after the first, one goes out only when its
// text changed, and never sooner than myINFOSpacing after the one before. The tick looks
// for changes nobody announced (a setting such as the slots).
void HubConnection::sendMyINFO()
{
    if (isClosed() || m_loginState != LoggedIn || !m_myINFOMark || hubClient().getMode() == HubClient::Detecting)
        return;
    buildMyINFO();
    if (m_loggedIn) {
        if (m_myINFO == m_sentMyINFO) {
            m_myINFO.clear();
            return;
        }
        timeval due;
        timeradd(&m_lastMyINFO, &hubClient().getTiming().myINFOSpacing, &due);
        const timeval now = getPoller()->now();
        if (timercmp(&now, &due, <)) {
            m_myINFO.clear();
            sendMyINFOSoon();
            return;
        }
    }
    send(m_myINFO.data(), static_cast<int>(m_myINFO.size()));
    LOG_TRACE("Sent MyINFO command: " << m_myINFO);
    m_sentMyINFO = std::move(m_myINFO);
    m_myINFO.clear();
    m_lastMyINFO = getPoller()->now();
    if (!m_loggedIn) {
        m_loggedIn = true;
        const HubClient::Timing& timing = hubClient().getTiming();
        startMyINFOTimer(timing.myINFOInterval);
        m_admissionTimer = getPoller()->addSingleShot(timing.admissionWait, &HubConnection::onAdmissionTimer, this);
        if (!m_admissionTimer)
            admit("no timer to wait with");
    }
}

// Searches and connection requests wait for this: a hub drops what comes before it has
// added us, and a download's first search would wait minutes for its next round.
void HubConnection::admit(const char* sign)
{
    if (m_admitted || !m_loggedIn || isClosed())
        return;
    m_admitted = true;
    removeTimer(m_admissionTimer);
    LOG_DEBUG("On the hub: " << sign);
    // Hubs count these (PtokaX by default allows one in two hours): one per session. Most
    // hubs send the list at login; one that sends it only when asked has told us nothing
    // of the users who came before us, and their connect requests would go unanswered.
    m_nickListAsked = m_standIn && hubClient().trustsNickList();
    if (m_nickListAsked || !m_nickListCame)
        send("$GetNickList|", 13);
    HubClient::notifySearchReady();
}

void HubConnection::onAdmissionTimer(int, short, void* arg)
{
    auto* self = static_cast<HubConnection*>(arg);
    self->removeTimer(self->m_admissionTimer);
    self->admit("no sign from the hub in time");
}

// Hubs relay each user's $MyINFO to everyone, to him too once they have added him.
void HubConnection::onMyINFO(IParser::ParsedCommandBase* command)
{
    const std::string& nick = static_cast<DCParser::MyINFOCommand*>(command)->nick;
    if (nick == m_wireNick)
        admit("our $MyINFO");
    else
        listUser(nick);
}

void HubConnection::listUser(const std::string& wireNick)
{
    m_listedUsers.add(wireNick);
}

// "$GetINFO <nick> <our nick>", as the classic protocol has a client ask for one user; a
// hub that does not answer it costs a few bytes a minute.
void HubConnection::askForUser(const std::string& wireNick)
{
    if (wireNick.size() > ListedUsers::MaxNickBytes || !isUsableNick(wireNick) || !isAdmitted())
        return;
    const int64_t ms = timevalToMicros(getPoller() ? getPoller()->now() : Poller::getTime()) / 1000;
    if (!m_infoRequests.ask(wireNick, ms))
        return;
    for (std::string nick = m_infoRequests.next(ms, [](const std::string&) { return false; }); !nick.empty();
         nick = m_infoRequests.next(ms, [](const std::string&) { return false; })) {
        const std::string request = "$GetINFO " + nick + " " + m_wireNick + "|";
        send(request.data(), static_cast<int>(request.size()));
    }
}

void HubConnection::sendMyINFOSoon()
{
    if (!m_loggedIn || isClosed() || m_myINFOSoonTimer)
        return;
    const HubClient::Timing& timing = hubClient().getTiming();
    const timeval now = getPoller()->now();
    timeval due;
    timeradd(&m_lastMyINFO, &timing.myINFOSpacing, &due);
    timeval delay {0, 0};
    if (timercmp(&due, &now, >))
        timersub(&due, &now, &delay);
    m_myINFOSoonTimer = getPoller()->addSingleShot(delay, &HubConnection::onMyINFOSoonTimer, this);
    if (!m_myINFOSoonTimer)
        LOG_ERROR("HubConnection: cannot schedule a MyINFO");
}

void HubConnection::onMyINFOSoonTimer(int, short, void* arg)
{
    auto* self = static_cast<HubConnection*>(arg);
    self->getPoller()->removeTimer(self->m_myINFOSoonTimer);
    self->m_myINFOSoonTimer = nullptr;
    // Hubs count $MyINFOs over time: the periodic ones go on from this send.
    self->startMyINFOTimer(self->hubClient().getTiming().myINFOInterval);
    self->sendMyINFO();
}

void HubConnection::onHubName(IParser::ParsedCommandBase* command)
{
    m_hubName = static_cast<DCParser::HubNameCommand*>(command)->hubName;
    LOG_TRACE("Hub name \"" << m_hubName << "\"");
}

void HubConnection::onSearch(IParser::ParsedCommandBase* command)
{
    const auto* search = static_cast<DCParser::SearchCommand*>(command);
    // No answer while uploads are turned off.
    if (!UploadManager::getInstance()->isEnabled())
        return;
    // Our own passive search, relayed back by the hub.
    if (search->passive && search->nick == m_wireNick)
        return;
    // An active searcher gets answers by UDP; a passive one through the hub, and only
    // while we are active ourselves.
    UDPClient* udp = nullptr;
    if (!search->passive) {
        udp = static_cast<UDPClient*>(ClientManager::getInstance()->getClient("UDPClient"));
        // Hub input can still arrive while a stop has removed the UDP client.
        if (!udp)
            return;
    } else if (hubClient().getMode() != HubClient::Active) {
        return;
    }
    static const char* const typeTexts[] = {"Folder", "File", "MountPoint"};
    const std::string hubAddress = getRemoteAddress().toString(true);
    const std::string searcher = udp ? IpAddress(search->address, 0).toString() : "nick " + search->nick;
    const int64_t second = getPoller() ? getPoller()->now().tv_sec : Poller::getTime().tv_sec;
    for (const SharedFileRecord& record : ShareManager::getInstance()->search(*search)) {
        // A '|' in the path would end the answer and hand the rest to the hub as our
        // own commands.
        if (!Text::isWireSafeName(record.name))
            continue;
        if (!m_answerBudget.take(searcher, second)) {
            static Log::Throttle throttle;
            LOG_THROTTLED(throttle, Log::Level::Debug, "Search answers to " << Log::quote(searcher) << " held back");
            break;
        }
        SearchResult result;
        result.setKind(record.path.getKind());
        result.setTypeText(typeTexts[record.path.getKind()]);
        result.setTotalSlots(static_cast<uint32_t>(Settings::getInstance()->get(Settings::IntSetting::UploadSlots)));
        result.setFreeSlots(ShareAnswerFreeSlots);
        result.setPath(record.name);
        result.setNick(m_nick);
        if (record.path.isFile()) {
            result.setSize(record.size);
            result.setTTH(record.tth);
        }
        if (udp)
            udp->send(result.toSRCommand(m_wireNick, m_hubName, hubAddress, std::string()), search->address, search->port);
        else
            hubClient().send(result.toSRCommand(m_wireNick, m_hubName, hubAddress, search->nick));
    }
}

// "$ConnectToMe <our nick> <ip>:<port>|": the peer waits for us to connect.
void HubConnection::onConnectToMe(IParser::ParsedCommandBase* command)
{
    const auto* request = static_cast<DCParser::ConnectToMeCommand*>(command);
    auto* dc = dynamic_cast<DCClient*>(ClientManager::getInstance()->getClient("DCClient"));
    // Hub input can still arrive while a stop has removed the peer client.
    if (!dc)
        return;
    const IpAddress address(request->address, request->port);
    // An address that did not parse is not worth a connection attempt.
    if (!address.isValid() || address.port == 0)
        return;
    dc->connectToPeer(address);
}

// "$RevConnectToMe <peer> <us>|": the peer is passive. Answering with one of our own
// would bounce between two passive clients for ever: only an active client answers, with
// $ConnectToMe; a passive one notes that this peer cannot be reached.
void HubConnection::onRevConnectToMe(IParser::ParsedCommandBase* command)
{
    const auto* request = static_cast<DCParser::RevConnectToMeCommand*>(command);
    // A nick the hub never listed is no user of it: a hub that passes on any sender's
    // text would have us ask it to connect us to anyone.
    if (request->requestedNick != m_wireNick)
        return;
    if (!isListedUser(request->requestingNick)) {
        askForUser(request->requestingNick);
        return;
    }
    HubClient& client = hubClient();
    const std::string nick = Text::toUtf8(request->requestingNick, DCCommands::HubCharset);
    if (client.getMode() != HubClient::Active) {
        client.notePassivePeer(nick);
        return;
    }
    client.answerConnectRequest(nick);
}

void HubConnection::onForceMove(IParser::ParsedCommandBase* command)
{
    const auto* move = static_cast<DCParser::ForceMoveCommand*>(command);
    // A redirect we could not follow would only leave us without a hub.
    if (move->port == 0) {
        LOG_WARN("ForceMove to " << Log::quote(move->host) << " ignored: no port");
        return;
    }
    close("ForceMove to " + move->host + ":" + std::to_string(move->port));
    hubClient().setAddressAndReconnect(hubClient().getTiming().afterForceMove, move->host, move->port);
}

// The hub tells each user his own address; only ours, and only a dotted IPv4 (hubs may
// append "$$" and more pairs), becomes the external address.
void HubConnection::onUserIP(IParser::ParsedCommandBase* command)
{
    const auto* userIP = static_cast<DCParser::UserIPCommand*>(command);
    if (userIP->nick != m_wireNick)
        return;
    const std::string text = userIP->addressText.substr(0, userIP->addressText.find('$'));
    if (!IpAddress(text, 0).isValid())
        return;
    LOG_TRACE("User ip recieved");
    hubClient().setExternalIp(text);
    // Hubs tell a user his address once they have added him.
    admit("our address");
    // The engine always has a port checker; sessions made without one (tests) skip it.
    if (auto* checker = dynamic_cast<PortChecker*>(ClientManager::getInstance()->getClient("PortChecker")))
        checker->setExternalIp(text);
    // An active search needs the address it names.
    HubClient::notifySearchReady();
}

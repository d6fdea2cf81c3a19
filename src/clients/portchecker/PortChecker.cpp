#include "clients/portchecker/PortChecker.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "Tracker.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortCheckerClient.h"
#include "netcore/ClientManager.h"

namespace {
constexpr const char* TokenAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int TokenAlphabetSize = 62;
} // namespace

PortChecker::PortChecker() : ClientBase("PortChecker")
{
}

PortChecker::~PortChecker()
{
    m_lookup.cancel();
    removeTimer(m_repeatTimer);
    removeTimer(m_checkSoonTimer);
    removeTimer(m_deadlineTimer);
    m_probes.clear();
}

bool PortChecker::isAutoMode()
{
    return Settings::getInstance()->get(Settings::StrSetting::ConnectionMode) == "auto";
}

void PortChecker::start()
{
    if (!isAutoMode() || m_repeatTimer)
        return;
    ASSERT(getPoller());
    m_repeatTimer = getPoller()->addTimer(m_timing.repeat, &PortChecker::onCheckTimer, this);
    if (!m_repeatTimer)
        LOG_ERROR("PortChecker: cannot start the repeat timer");
}

void PortChecker::stop()
{
    removeTimer(m_repeatTimer);
    removeTimer(m_checkSoonTimer);
    removeTimer(m_deadlineTimer);
    m_lookup.cancel();
    // The probes' connections close with their clients; nothing calls back afterwards.
    m_probes.clear();
    setPoller(nullptr);
}

void PortChecker::removeTimer(event*& timer)
{
    if (timer && getPoller())
        getPoller()->removeTimer(timer);
    timer = nullptr;
}

void PortChecker::addTcpPort(uint16_t port)
{
    addPort("tcp", port);
}

void PortChecker::addUdpPort(uint16_t port)
{
    addPort("udp", port);
}

void PortChecker::addPort(const char* protocol, uint16_t port)
{
    if (!isAutoMode())
        return;
    Entry entry;
    entry.port = port;
    m_entries[protocol] = entry;
    scheduleCheck(m_timing.afterPortAdded);
}

void PortChecker::setExternalIp(const std::string& ip)
{
    m_externalIp = ip;
    if (isAutoMode())
        scheduleCheck(m_timing.afterExternalIp);
}

void PortChecker::scheduleCheck(const timeval& delay)
{
    removeTimer(m_checkSoonTimer);
    if (!getPoller())
        return;   // stopped
    m_checkSoonTimer = getPoller()->addSingleShot(delay, &PortChecker::onCheckTimer, this);
    if (!m_checkSoonTimer)
        LOG_ERROR("PortChecker: cannot schedule a check");
}

void PortChecker::onCheckTimer(int, short, void* arg)
{
    try {
        static_cast<PortChecker*>(arg)->runCheck();
    } catch (...) {
        LOG_ERROR("Exception in the port check: " << currentExceptionText());
    }
}

void PortChecker::onDeadlineTimer(int, short, void* arg)
{
    try {
        static_cast<PortChecker*>(arg)->onDeadline();
    } catch (...) {
        LOG_ERROR("Exception in the port check deadline: " << currentExceptionText());
    }
}

std::string PortChecker::makeToken()
{
    std::string token;
    token.reserve(TokenSize);
    for (size_t i = 0; i < TokenSize; ++i)
        token += TokenAlphabet[rand() % TokenAlphabetSize];
    return token;
}

void PortChecker::runCheck()
{
    ASSERT(getPoller() && getPoller()->inLoopThread());
    removeTimer(m_checkSoonTimer);
    releaseFinishedProbes();
    if (m_lookup.isRunning()) {
        m_checkAgain = true;   // the address may have changed since it began
        return;
    }
    m_checkAgain = false;
    PortCheckerLookup::Request request;
    request.resolver = m_resolver;
    request.externalIp = m_externalIp;
    Settings* settings = Settings::getInstance();
    request.fallbackHost = settings->get(Settings::StrSetting::PortCheckerHost);
    const int32_t port = settings->get(Settings::IntSetting::PortCheckerPort);
    request.fallbackPort = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    m_lookup.start(getPoller(), std::move(request),
                   [this](const PortCheckerLookup::Server& server) { onServerFound(server); });
}

void PortChecker::onServerFound(const PortCheckerLookup::Server& server)
{
    if (!getPoller())
        return;   // stopped meanwhile
    if (m_checkAgain) {
        runCheck();
        return;
    }
    m_serverPort = server.port;
    // No local server and no address to look further: the last host stays on record.
    if (server.port != 0 || !m_externalIp.empty())
        m_serverHost = server.host;
    m_serverAddress = server.address;
    // Without an address and without a local server nothing can reach us.
    if (m_externalIp.empty() && m_serverPort == 0)
        setMode(Passive);
    probe();
}

void PortChecker::probe()
{
    LOG_TRACE("Checking ports");
    LOG_TRACE("Port checker server: " << m_serverHost << ":" << m_serverPort);
    srand(static_cast<unsigned>(time(nullptr)));
    // A probe may fail at once and report back while this walk goes on; walk a copy of
    // the names so that nothing here depends on that.
    std::vector<std::string> protocols;
    for (const auto& [protocol, entry] : m_entries) {
        if (!entry.pending)
            protocols.push_back(protocol);
    }
    for (const std::string& protocol : protocols) {
        Entry& entry = m_entries[protocol];
        entry.token = makeToken();
        entry.pending = true;
        entry.ok = false;
        LOG_TRACE("GENERATED proto: " << protocol << " data: " << entry.token);
        m_probes.push_back(std::make_unique<PortCheckerClient>(*this));
        m_probes.back()->check(protocol, entry.port, entry.token, getPoller());
    }
    removeTimer(m_deadlineTimer);
    m_deadlineTimer = getPoller()->addSingleShot(m_timing.deadline, &PortChecker::onDeadlineTimer, this);
    if (!m_deadlineTimer)
        LOG_ERROR("PortChecker: cannot start the deadline timer");
}

void PortChecker::onTcpProbe(const std::string& token)
{
    onProbeReturned("tcp", token);
}

void PortChecker::onUdpProbe(const std::string& token)
{
    onProbeReturned("udp", token);
}

void PortChecker::onProbeReturned(const std::string& protocol, const std::string& data)
{
    LOG_TRACE("RETURNED proto: " << protocol << " data: " << data);
    auto it = m_entries.find(protocol);
    if (it != m_entries.end()) {
        Entry& entry = it->second;
        entry.pending = false;
        // A port that was never probed has no token to match.
        if (!entry.token.empty() && data == entry.token)
            entry.ok = true;
    }
    evaluate();
}

void PortChecker::onDeadline()
{
    // The timer is a one-shot: it is gone once it fired.
    removeTimer(m_deadlineTimer);
    for (auto& [protocol, entry] : m_entries)
        entry.pending = false;
    evaluate();
}

void PortChecker::evaluate()
{
    int32_t decision = Active;
    for (const auto& [protocol, entry] : m_entries) {
        if (entry.pending)
            return;   // wait for it (or for the deadline)
        if (!entry.ok) {
            decision = Passive;
            break;
        }
    }
    setMode(decision);
    removeTimer(m_deadlineTimer);
}

// Only a new decision is logged and reported; but a hub client that went back to
// "detecting" (a new hub connection, a port change) waits for one, even the same as before.
// An outcome may still come in while the engine stops, after the hub client has gone: it
// decides nothing then.
void PortChecker::setMode(int32_t mode)
{
    auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    if (!hub) {
        LOG_DEBUG("Port check outcome without a hub client");
        return;
    }
    if (mode == m_mode) {
        if (hub->getMode() == HubClient::Detecting)
            hub->setMode(mode);
        return;
    }
    hub->setMode(mode);
    const char* letter = "p";
    if (mode == Passive) {
        LOG_DEBUG("Determined PASSIVE mode");
    } else {
        LOG_DEBUG("Determined ACTIVE mode");
        letter = "a";
    }
    Tracker::getInstance()->sendEvent("p2p/mode/detect", {{"mode", letter}});
    m_mode = mode;
}

void PortChecker::releaseFinishedProbes()
{
    m_probes.erase(std::remove_if(m_probes.begin(), m_probes.end(),
                                  [](const std::unique_ptr<PortCheckerClient>& probe) { return probe->isFinished(); }),
                   m_probes.end());
}

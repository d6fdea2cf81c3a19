#include "clients/portchecker/PortChecker.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../netcore/LoopThread.h"
#include "../../netcore/NetTestKit.h"
#include "LoopbackPortChecker.h"
#include "DataPaths.h"
#include "Poller.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TCPBufferedSocket.h"
#include "TestHub.h"
#include "TinyDnsServer.h"
#include "Tracker.h"
#include "UDPBufferedSocket.h"
#include "YktEvent.h"
#include "YktTransaction.h"
#include "WaitFor.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCEngineMediator.h"
#include "clients/dc/DCParser.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"

using namespace std::chrono_literals;
using S = Settings::StrSetting;
using I = Settings::IntSetting;

namespace {

using nettest::localPort;
using nettest::Loopback;

// Accepts connections in the kernel and never reads them: a probe request to it stays
// unanswered, so tests decide what comes back.
class SilentServer
{
public:
    SilentServer()
    {
        m_fd = listenLoopback(0);
    }
    ~SilentServer() { ::close(m_fd); }
    uint16_t port() const { return localPort(m_fd); }

private:
    int m_fd;
};

// Stand-ins for the peer listener and the UDP port: a $PC that arrives is reported to
// the port checker as the peer and UDP connections report it.
class TcpProbeConnection : public TCPBufferedSocket
{
public:
    TcpProbeConnection(bufferevent* bev, PortChecker& checker) : TCPBufferedSocket(bev), m_checker(checker)
    {
        setParser(&m_parser);
        setHandler("PC", &TcpProbeConnection::onPortCheck);
    }
    void onTimeout() override {}

private:
    void onPortCheck(DCParser::PortCheckerCommand* command) { m_checker.onTcpProbe(command->token); }

    DCParser m_parser;
    PortChecker& m_checker;
};

class UdpProbeConnection : public UDPBufferedSocket
{
public:
    UdpProbeConnection(event* readEvent, PortChecker& checker) : UDPBufferedSocket(readEvent), m_checker(checker)
    {
        setParser(&m_parser);
        setHandler("PC", &UdpProbeConnection::onPortCheck);
    }
    void onTimeout() override {}

private:
    void onPortCheck(DCParser::PortCheckerCommand* command) { m_checker.onUdpProbe(command->token); }

    DCParser m_parser;
    PortChecker& m_checker;
};

class ProbePorts : public ClientBase
{
public:
    ProbePorts(Poller& poller, PortChecker& checker) : ClientBase("ProbePorts"), m_checker(checker)
    {
        setPoller(&poller);
        evconnlistener* listener = poller.listenTCP(Loopback, 0, this);
        if (!listener)
            throw std::runtime_error("ProbePorts: listen");
        m_tcpPort = nettest::listenerPort(listener);
        const int udp = poller.bindUDP(Loopback, 0, this);
        if (udp < 0)
            throw std::runtime_error("ProbePorts: bind");
        m_udpPort = localPort(udp);
    }
    ~ProbePorts() override { closeAll(); }
    void start() override {}
    void stop() override {}
    Socket* createConnection(bufferevent* bev) override { return new TcpProbeConnection(bev, m_checker); }
    Socket* createUDPConnection(event* readEvent) override { return new UdpProbeConnection(readEvent, m_checker); }

    uint16_t tcpPort() const { return m_tcpPort; }
    uint16_t udpPort() const { return m_udpPort; }

private:
    PortChecker& m_checker;
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
};

class PortCheckerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings* settings = Settings::getInstance();
        settings->setConfigPath(m_sandbox.path() + "/conf.xml");
        settings->set(S::ConnectionMode, "auto");
        // The hub client only has to exist: its hub never answers.
        settings->set(S::HubHost, "127.0.0.1");
        settings->set(I::HubPort, m_refusing.port());
        settings->set(S::PortCheckerHost, "127.0.0.1");
        settings->set(I::PortCheckerPort, m_server.port());
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
        m_hub = std::make_unique<HubClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hub.get()));
    }

    void TearDown() override
    {
        m_ports.reset();
        if (m_checker)
            ClientManager::getInstance()->removeClient(m_checker.get());
        ClientManager::getInstance()->removeClient(m_hub.get());
        pumpFor(20ms);
        m_checker.reset();
        m_hub.reset();
        ClientManager::getInstance()->setPoller(nullptr);
    }

    // A registered port checker whose resolver asks only the test's DNS server.
    PortChecker& startChecker(PortChecker::Timing timing = fastTiming())
    {
        m_checker = std::make_unique<PortChecker>();
        m_checker->setTiming(timing);
        m_checker->resolver().setLocalName("");
        m_checker->resolver().setDnsServers({{"127.0.0.1", m_dns.port()}});
        EXPECT_TRUE(ClientManager::getInstance()->addClient(m_checker.get()));
        m_ports = std::make_unique<ProbePorts>(m_poller, *m_checker);
        return *m_checker;
    }

    static PortChecker::Timing fastTiming()
    {
        PortChecker::Timing timing;
        timing.afterPortAdded = {0, 10000};
        timing.deadline = {30, 0};
        timing.connectionTimeout = 30;
        return timing;
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return nettest::pumpUntil(m_poller, done, deadline);
    }
    // Runs the loop for a while: only to show that something does NOT happen.
    void pumpFor(std::chrono::milliseconds span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            nettest::pump(m_poller);
    }
    // Runs a check and waits until the server was looked up and the probes went out.
    void checkNow(PortChecker& checker)
    {
        checker.runCheck();
        ASSERT_TRUE(waitUntil([&] { return !checker.isFindingServer(); }));
    }
    const PortChecker::Entry& entry(const char* protocol) const { return m_checker->entries().at(protocol); }

    Sandbox m_sandbox;
    LoopbackPortChecker m_server;
    TinyDnsServer m_dns;
    // A port that refuses every connect while the test runs: the hub that never answers,
    // and a port checker server that is down.
    RefusingPort m_refusing;
    Poller m_poller;
    std::unique_ptr<HubClient> m_hub;
    std::unique_ptr<PortChecker> m_checker;
    std::unique_ptr<ProbePorts> m_ports;
};

// The "mode" of every "p2p/mode/detect" event queued for the analytics collector.
std::string detectedModeEvents()
{
    Tracker::getInstance();   // the queue exists
    EXPECT_TRUE(waitEngineEventsStored());
    SQLiteHandler reader(engineEventsFile());
    std::string letters;
    for (YktTransaction* row : reader.loadTransactions()) {
        const YktEvent* event = row->getEvent();
        if (event->getEventName() == "p2p/mode/detect") {
            EXPECT_EQ(event->getServiceType(), 2);
            letters += event->getEventParams().at("mode");
        }
        delete row;
    }
    return letters;
}

bool isToken(const std::string& token)
{
    return token.size() == 36 && std::all_of(token.begin(), token.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

TEST_F(PortCheckerTest, serverFoundBySrvProbesBothPortsAndTheEngineGoesActive)
{
    // 127.0.0.1 is "localhost": its SRV record names the test's server.
    m_dns.set("_portchecker._tcp.localhost", {TinyDnsServer::Kind::Srv, "localhost", m_server.port()});
    Settings::getInstance()->set(I::PortCheckerPort, m_refusing.port());   // the fall-back would fail
    PortChecker& checker = startChecker();
    checker.setExternalIp("127.0.0.1");
    checker.addTcpPort(m_ports->tcpPort());
    checker.addUdpPort(m_ports->udpPort());
    EXPECT_EQ(checker.getMode(), PortChecker::Undecided);

    ASSERT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Active; }));
    EXPECT_EQ(m_hub->getMode(), HubClient::Active);
    EXPECT_EQ(checker.getServerHost(), "localhost");
    EXPECT_EQ(checker.getServerPort(), m_server.port());
    EXPECT_FALSE(checker.hasDeadline());

    const std::string tcpToken = entry("tcp").token;
    const std::string udpToken = entry("udp").token;
    EXPECT_TRUE(isToken(tcpToken)) << tcpToken;
    EXPECT_TRUE(isToken(udpToken)) << udpToken;
    EXPECT_NE(tcpToken, udpToken);
    EXPECT_TRUE(entry("tcp").ok && entry("udp").ok);
    std::vector<std::string> requests = m_server.requests();
    std::sort(requests.begin(), requests.end());
    const std::vector<std::string> expected = {
        "GET /checkport/?proto=tcp&port=" + std::to_string(m_ports->tcpPort()) + "&data=$PC%20" + tcpToken
            + " HTTP/1.0\r\n\r\n",
        "GET /checkport/?proto=udp&port=" + std::to_string(m_ports->udpPort()) + "&data=$PC%20" + udpToken
            + " HTTP/1.0\r\n\r\n",
    };
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(m_dns.queries(), std::vector<std::string>{"_portchecker._tcp.localhost"});
}

TEST_F(PortCheckerTest, silentDnsServerDoesNotHoldTheLoop)
{
    m_dns.set("_portchecker._tcp.localhost", {TinyDnsServer::Kind::Silent, "", 0});
    Settings::getInstance()->set(I::PortCheckerPort, m_refusing.port());   // the fall-back would fail
    PortChecker& checker = startChecker();
    checker.resolver().setQueryTimeout(3);
    checker.addTcpPort(m_ports->tcpPort());
    checker.setExternalIp("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return !m_dns.queries().empty(); }));

    // The query waits for its answer; the loop goes on meanwhile.
    bool ran = false;
    m_poller.post(new looptest::FunctionTask([&] { ran = true; }));
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_TRUE(checker.isFindingServer());
    EXPECT_EQ(checker.probeCount(), 0u);
    EXPECT_EQ(checker.getMode(), PortChecker::Undecided);

    // A check asked for meanwhile starts no second look-up; it runs once this one is
    // over, with what DNS says by then.
    checker.runCheck();
    EXPECT_EQ(m_dns.queries().size(), 1u);
    m_dns.set("_portchecker._tcp.localhost", {TinyDnsServer::Kind::Srv, "localhost", m_server.port()});
    ASSERT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Active; }));
    EXPECT_EQ(m_dns.queries().size(), 2u);
    EXPECT_EQ(checker.getServerHost(), "localhost");
    EXPECT_EQ(checker.getServerAddress(), "127.0.0.1");
    EXPECT_EQ(checker.getServerPort(), m_server.port());
}

TEST_F(PortCheckerTest, wrongUdpTokenFromTheFallbackServerMakesTheEnginePassive)
{
    m_server.setProbe("udp", LoopbackPortChecker::Probe::WrongToken);
    PortChecker& checker = startChecker();
    checker.addTcpPort(m_ports->tcpPort());
    checker.addUdpPort(m_ports->udpPort());
    checker.setExternalIp("127.0.0.1");   // no SRV record: the settings name the server

    ASSERT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Passive; }));
    EXPECT_EQ(m_hub->getMode(), HubClient::Passive);
    EXPECT_EQ(checker.getServerHost(), "127.0.0.1");
    EXPECT_TRUE(entry("tcp").ok);
    EXPECT_FALSE(entry("udp").ok);
    EXPECT_FALSE(entry("udp").pending);
}

TEST_F(PortCheckerTest, connectionTimeoutAfterTheTokenCameBackKeepsTheEntryOk)
{
    m_server.setHoldConnections(true);
    PortChecker::Timing timing = fastTiming();
    timing.connectionTimeout = 1;
    PortChecker& checker = startChecker(timing);
    checker.addTcpPort(m_ports->tcpPort());
    checker.addUdpPort(m_ports->udpPort());
    checker.setExternalIp("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Active; }));
    // Both requests time out on our side, report "connection timeout" and close.
    ASSERT_TRUE(waitUntil([&] { return m_server.closedByClient() == 2; }));
    EXPECT_EQ(checker.getMode(), PortChecker::Active);
    EXPECT_TRUE(entry("tcp").ok && entry("udp").ok);
}

TEST_F(PortCheckerTest, unreachableServerOrNoServerDecidesPassive)
{
    struct Case
    {
        const char* title;
        std::string externalIp;
        int32_t serverPort;
    };
    const std::vector<Case> cases = {
        {"nothing listens on the server port", "127.0.0.1", m_refusing.port()},
        {"no server port", "127.0.0.1", 0},
        {"no external address and no local server", "", m_server.port()},
    };
    for (const Case& c : cases) {
        Settings::getInstance()->set(I::PortCheckerPort, c.serverPort);
        PortChecker& checker = startChecker();
        checker.addTcpPort(m_ports->tcpPort());
        checker.addUdpPort(m_ports->udpPort());
        if (!c.externalIp.empty())
            checker.setExternalIp(c.externalIp);
        checker.runCheck();
        EXPECT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Passive; })) << c.title;
        EXPECT_TRUE(waitUntil([&] { return !entry("tcp").pending && !entry("udp").pending; })) << c.title;
        EXPECT_FALSE(entry("tcp").ok) << c.title;
        ClientManager::getInstance()->removeClient(m_checker.get());
        m_ports.reset();
        m_checker.reset();
        // The next case starts undecided again.
        m_hub->setMode(HubClient::Detecting);
    }
    EXPECT_TRUE(m_server.requests().empty());
}

// The decision of one check, from what comes back for each port, in order.
TEST_F(PortCheckerTest, decisionTable)
{
    SilentServer silent;
    Settings::getInstance()->set(I::PortCheckerPort, silent.port());
    struct Step
    {
        const char* protocol;
        const char* data;   // "token" = the entry's token, "deadline" = the 5 s cut-off
        int32_t modeAfter;
    };
    struct Case
    {
        const char* title;
        bool withPorts;
        std::vector<Step> steps;
    };
    const int32_t P = PortChecker::Passive, A = PortChecker::Active, U = PortChecker::Undecided;
    const std::vector<Case> cases = {
        {"both tokens back", true, {{"tcp", "token", U}, {"udp", "token", A}}},
        {"udp first, then tcp", true, {{"udp", "token", U}, {"tcp", "token", A}}},
        {"a failed tcp probe decides while udp is pending", true, {{"tcp", "connect fail", P}}},
        {"a wrong token", true, {{"tcp", "token", U}, {"udp", "0123456789abcdefghijklmnopqrstuvwxyz", P}}},
        {"an empty $PC", true, {{"udp", "token", U}, {"tcp", "empty", P}}},
        {"udp never comes back", true, {{"tcp", "token", U}, {"", "deadline", P}}},
        {"connection timeout after the token", true,
         {{"tcp", "token", U}, {"tcp", "connection timeout", U}, {"udp", "token", A}}},
        {"connection timeout before the token", true,
         {{"tcp", "connection timeout", P}, {"udp", "token", P}}},
        {"no ports at all", false, {{"", "deadline", A}}},
    };
    for (const Case& c : cases) {
        const std::string eventsBefore = detectedModeEvents();
        std::string expectedEvents;
        int32_t last = U;
        for (const Step& step : c.steps) {
            if (step.modeAfter != last)
                expectedEvents += step.modeAfter == A ? "a" : "p";
            last = step.modeAfter;
        }
        PortChecker::Timing timing = fastTiming();
        timing.deadline = {0, 300000};
        PortChecker& checker = startChecker(timing);
        if (c.withPorts) {
            checker.addTcpPort(m_ports->tcpPort());
            checker.addUdpPort(m_ports->udpPort());
        }
        checker.setExternalIp("127.0.0.1");
        checkNow(checker);
        EXPECT_FALSE(checker.isCheckScheduled()) << c.title;
        for (const Step& step : c.steps) {
            if (std::string(step.data) == "deadline") {
                EXPECT_TRUE(waitUntil([&] { return !checker.hasDeadline(); })) << c.title;
            } else {
                const std::string token = entry(step.protocol).token;
                ASSERT_TRUE(isToken(token)) << c.title;
                checker.onProbeReturned(step.protocol, std::string(step.data) == "token" ? token : step.data);
            }
            EXPECT_EQ(checker.getMode(), step.modeAfter) << c.title << " after " << step.protocol << " " << step.data;
            EXPECT_EQ(m_hub->getMode(), step.modeAfter == U ? HubClient::Detecting : step.modeAfter) << c.title;
        }
        // One event per change of the decision, none for the same decision again.
        EXPECT_EQ(detectedModeEvents(), eventsBefore + expectedEvents) << c.title;
        ClientManager::getInstance()->removeClient(m_checker.get());
        m_ports.reset();
        m_checker.reset();
        m_hub->setMode(HubClient::Detecting);
    }
}

// The engine stops its hub client before the port checker: an outcome that comes in
// between (a probe's connect error, a token, the deadline) decides nothing and must not
// stop the process.
TEST_F(PortCheckerTest, outcomeAfterTheHubClientLeftDecidesNothing)
{
    SilentServer silent;
    Settings::getInstance()->set(I::PortCheckerPort, silent.port());
    struct Case
    {
        const char* title;
        std::function<void(PortChecker&)> arrive;
    };
    const std::vector<Case> cases = {
        {"a failed probe", [](PortChecker& checker) { checker.onProbeReturned("tcp", "connect fail"); }},
        {"the token back", [this](PortChecker& checker) { checker.onTcpProbe(entry("tcp").token); }},
        {"the deadline", [this](PortChecker& checker) { EXPECT_TRUE(waitUntil([&] { return !checker.hasDeadline(); })); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        PortChecker::Timing timing = fastTiming();
        timing.deadline = {0, 300000};
        PortChecker& checker = startChecker(timing);
        checker.addTcpPort(m_ports->tcpPort());
        checker.setExternalIp("127.0.0.1");
        checkNow(checker);
        ASSERT_TRUE(entry("tcp").pending);
        ClientManager::getInstance()->removeClient(m_hub.get());
        c.arrive(checker);
        EXPECT_FALSE(entry("tcp").pending);
        EXPECT_EQ(checker.getMode(), PortChecker::Undecided);
        ClientManager::getInstance()->removeClient(m_checker.get());
        m_ports.reset();
        m_checker.reset();
        m_hub = std::make_unique<HubClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hub.get()));
    }
}

// A peer's $PC on our listener while no port checker is registered (the engine stops).
TEST_F(PortCheckerTest, probeOnThePeerListenerWithoutAPortCheckerIsDropped)
{
    DCEngineMediator mediator;
    mediator.onPortCheck("0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(ClientManager::getInstance()->getClient("PortChecker"), nullptr);
}

TEST_F(PortCheckerTest, oldTokenOfAnEarlierCheckDoesNotCount)
{
    SilentServer silent;
    Settings::getInstance()->set(I::PortCheckerPort, silent.port());
    PortChecker& checker = startChecker();
    checker.addTcpPort(m_ports->tcpPort());
    checker.setExternalIp("127.0.0.1");
    checkNow(checker);
    const std::string first = entry("tcp").token;
    checker.onProbeReturned("tcp", "connect fail");
    ASSERT_EQ(checker.getMode(), PortChecker::Passive);
    // The same second seeds the same tokens: the next check runs in the next second.
    const time_t second = time(nullptr);
    ASSERT_TRUE(waitFor([&] { return time(nullptr) != second; }, 3s));
    checkNow(checker);
    const std::string secondToken = entry("tcp").token;
    ASSERT_NE(first, secondToken);
    checker.onProbeReturned("tcp", first);
    EXPECT_FALSE(entry("tcp").ok);
    EXPECT_EQ(checker.getMode(), PortChecker::Passive);
    // A pending entry keeps its token and is not probed again by the next check.
    checker.addUdpPort(m_ports->udpPort());
    checkNow(checker);
    EXPECT_TRUE(entry("udp").pending);
}

TEST_F(PortCheckerTest, otherModesNeitherCheckNorDecide)
{
    for (const char* mode : {"active", "passive"}) {
        Settings::getInstance()->set(S::ConnectionMode, mode);
        PortChecker& checker = startChecker();
        EXPECT_FALSE(checker.hasRepeatTimer()) << mode;
        checker.addTcpPort(m_ports->tcpPort());
        checker.addUdpPort(m_ports->udpPort());
        checker.setExternalIp("127.0.0.1");
        EXPECT_TRUE(checker.entries().empty()) << mode;
        EXPECT_FALSE(checker.isCheckScheduled()) << mode;
        EXPECT_EQ(checker.getExternalIp(), "127.0.0.1");
        pumpFor(30ms);
        EXPECT_EQ(checker.getMode(), PortChecker::Undecided) << mode;
        ClientManager::getInstance()->removeClient(m_checker.get());
        m_ports.reset();
        m_checker.reset();
    }
    Settings::getInstance()->set(S::ConnectionMode, "auto");
    PortChecker& checker = startChecker();
    EXPECT_TRUE(checker.hasRepeatTimer());
    checker.addTcpPort(m_ports->tcpPort());
    EXPECT_TRUE(checker.isCheckScheduled());
    ClientManager::getInstance()->removeClient(m_checker.get());
    EXPECT_FALSE(checker.hasRepeatTimer());
    EXPECT_FALSE(checker.isCheckScheduled());
}

TEST_F(PortCheckerTest, finishedProbesAreReleasedByTheNextCheck)
{
    PortChecker& checker = startChecker();
    checker.addTcpPort(m_ports->tcpPort());
    checker.addUdpPort(m_ports->udpPort());
    checker.setExternalIp("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return checker.getMode() == PortChecker::Active; }));
    EXPECT_EQ(checker.probeCount(), 2u);
    for (int i = 0; i < 3; ++i) {
        // The server answers and closes; then the next check frees those probes.
        ASSERT_TRUE(waitUntil([&] { return m_server.requests().size() == 2u * (i + 1); }));
        pumpFor(30ms);
        checkNow(checker);
        EXPECT_EQ(checker.probeCount(), 2u);
        ASSERT_TRUE(waitUntil([&] { return !entry("tcp").pending && !entry("udp").pending; }));
    }
    EXPECT_EQ(checker.getMode(), PortChecker::Active);
}

TEST_F(PortCheckerTest, hubsUserIpReachesThePortChecker)
{
    TestHub hub;
    Settings* settings = Settings::getInstance();
    settings->set(S::ConnectionMode, "passive");
    settings->set(I::HubPort, hub.port());
    settings->set(S::Nick, "tester");
    ClientManager::getInstance()->removeClient(m_hub.get());
    m_hub = std::make_unique<HubClient>();
    PortChecker& checker = startChecker();
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hub.get()));
    ASSERT_TRUE(waitUntil([&] { return checker.getExternalIp() == "127.0.0.1"; }));
    // Not in the mode "auto": the address starts no check.
    EXPECT_FALSE(checker.isCheckScheduled());
    EXPECT_EQ(m_hub->getMode(), HubClient::Passive);
}

// The whole road in the mode "auto": the hub session opens, hands both listening ports
// to the port checker, whose server probes the peer listener and the UDP port; the
// decision makes the session log in with its $MyINFO.
TEST_F(PortCheckerTest, autoModeSessionLogsInWithTheModeTheProbesDecide)
{
    struct Case
    {
        const char* title;
        LoopbackPortChecker::Probe tcp;
        int32_t mode;
        const char* myINFOMode;
    };
    const std::vector<Case> cases = {
        {"both probes come back", LoopbackPortChecker::Probe::Echo, HubClient::Active, ",M:A,"},
        {"the peer listener is never reached", LoopbackPortChecker::Probe::None, HubClient::Passive, ",M:P,"},
    };
    Settings* settings = Settings::getInstance();
    settings->set(S::Nick, "tester");
    settings->set(S::BindAddress, "127.0.0.1");
    settings->set(I::TCPPort, 0);
    settings->set(I::UDPPort, 0);
    for (const Case& c : cases) {
        TestHub hub;
        settings->set(I::HubPort, hub.port());
        m_server.setProbe("tcp", c.tcp);
        ClientManager* manager = ClientManager::getInstance();
        manager->removeClient(m_hub.get());
        PortChecker::Timing timing = fastTiming();
        timing.deadline = {0, 500000};
        PortChecker& checker = startChecker(timing);
        m_hub = std::make_unique<HubClient>();
        HubClient::Timing hubTiming;
        hubTiming.afterClose = {0, 50000};
        hubTiming.myINFOSpacing = {0, 10000};
        m_hub->setTiming(hubTiming);
        auto dc = std::make_unique<DCClient>();
        auto udp = std::make_unique<UDPClient>();
        // The engine's order: port checker, hub client, peer listener, UDP port.
        ASSERT_TRUE(manager->addClient(m_hub.get()));
        ASSERT_TRUE(manager->addClient(dc.get()));
        ASSERT_TRUE(manager->addClient(udp.get()));

        // The hub tells our address only after our first $MyINFO: until then no server
        // can be asked, and the session logs in passive; the check follows the address.
        ASSERT_TRUE(waitUntil([&] { return hub.countSent(0, "$MyINFO") >= 1; })) << c.title;
        ASSERT_TRUE(waitUntil([&] { return checker.getExternalIp() == "127.0.0.1" && m_hub->getMode() == c.mode; }))
            << c.title;
        EXPECT_EQ(m_hub->getMode(), c.mode) << c.title;
        EXPECT_EQ(checker.getMode(), c.mode) << c.title;
        EXPECT_EQ(checker.entries().at("tcp").port, dc->getPort()) << c.title;
        EXPECT_EQ(checker.entries().at("udp").port, udp->getPort()) << c.title;
        // The last $MyINFO tells the hub what the check found.
        ASSERT_TRUE(waitUntil([&] {
            const std::string sent = hub.received(0);
            const std::string last = sent.substr(sent.rfind("$MyINFO"));
            return last.substr(0, last.find('|')).find(c.myINFOMode) != std::string::npos;
        })) << c.title;
        EXPECT_TRUE(m_hub->getHubConnection()->isLoggedIn()) << c.title;

        // A new hub connection waits for a decision again; the same answer as before must
        // still reach it, or the session never logs in (and the hub drops it).
        hub.closeConnection(0);
        ASSERT_TRUE(waitUntil([&] { return hub.countSent(1, "$MyINFO") >= 1; })) << c.title;
        EXPECT_EQ(m_hub->getMode(), c.mode) << c.title;
        EXPECT_NE(hub.received(1).find(c.myINFOMode), std::string::npos) << c.title;

        manager->removeClient(udp.get());
        manager->removeClient(dc.get());
        manager->removeClient(m_hub.get());
        manager->removeClient(m_checker.get());
        pumpFor(20ms);
        m_ports.reset();
        m_checker.reset();
    }
}

// A mode nobody detects would keep the session from ever logging in.
TEST_F(PortCheckerTest, unknownModeLogsInPassiveWithoutACheck)
{
    TestHub hub;
    Settings* settings = Settings::getInstance();
    settings->set(S::ConnectionMode, "bogus");
    settings->set(S::Nick, "tester");
    settings->set(I::HubPort, hub.port());
    ClientManager::getInstance()->removeClient(m_hub.get());
    PortChecker& checker = startChecker();
    m_hub = std::make_unique<HubClient>();
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hub.get()));
    ASSERT_TRUE(waitUntil([&] { return hub.countSent(0, "$MyINFO") >= 1; }));
    EXPECT_NE(hub.received(0).find(",M:P,"), std::string::npos);
    EXPECT_EQ(m_hub->getMode(), HubClient::Passive);
    EXPECT_TRUE(checker.entries().empty());
    EXPECT_FALSE(checker.hasRepeatTimer());
}

} // namespace

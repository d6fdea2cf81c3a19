#include "clients/hub/HubClient.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopPump.h"
#include "WaitFor.h"
#include "UserLocale.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "EiskaltPeer.h"
#include "HubSession.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TestHub.h"
#include "Text.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCCommands.h"
#include "clients/hub/HubConnection.h"
#include "clients/hub/ListedUsers.h"
#include "clients/hub/NickKeeper.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"

using namespace std::chrono_literals;
using S = Settings::StrSetting;
using I = Settings::IntSetting;

namespace {

// A user's $MyINFO as hubs list him.
std::string userInfo(const std::string& nick)
{
    return "$MyINFO $ALL " + nick + " $ $LAN(T3)\x01$$0$|";
}

// A second user on the hub, logged in over a plain socket; the hub lists him to us.
class RawUser : public LoopbackPeer
{
public:
    RawUser(uint16_t port, const std::string& nick) : LoopbackPeer(port)
    {
        send("$Key x|$ValidateNick " + nick + "|" + userInfo(nick));
    }
};

class HubClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configureTestHubSession(m_hub.port(), m_sandbox.path() + "/conf.xml");
        Settings::getInstance()->set(I::UploadSlots, 30);
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
    }

    void TearDown() override
    {
        if (m_client) {
            ClientManager::getInstance()->removeClient(m_client.get());
            pumpFor(20ms);
            m_client.reset();
        }
        ClientManager::getInstance()->setPoller(nullptr);
    }

    HubClient::Timing fastTiming() const
    {
        HubClient::Timing timing;
        timing.firstMyINFO = {0, 10000};
        timing.myINFOInterval = {0, 300000};
        timing.afterConnectError = {0, 50000};
        timing.afterConnectTimeout = {0, 50000};
        timing.afterLookupFailure = {0, 50000};
        timing.afterClose = {0, 50000};
        timing.afterForceMove = {0, 20000};
        timing.lookupTimeout = {0, 200000};
        return timing;
    }

    // Refusals of the nick tried again at once; a stand-in session tries the user's nick
    // only when the hub says it is free.
    HubClient::Timing nickTiming() const
    {
        HubClient::Timing timing = fastTiming();
        timing.afterNickRefused = {0, 50000};
        timing.afterNickFree = {0, 50000};
        timing.standInRetry = {3600, 0};
        return timing;
    }
    // Logins the hub saw under that nick.
    static size_t tries(const TestHub& hub, const std::string& nick)
    {
        size_t n = 0;
        for (size_t i = 0; i < hub.connectionCount(); ++i)
            n += hub.countSent(i, "$ValidateNick " + nick);
        return n;
    }
    // The nick of each login, in order.
    static std::vector<std::string> loginNicks(const TestHub& hub)
    {
        std::vector<std::string> nicks;
        for (size_t i = 0; i < hub.connectionCount(); ++i)
            for (const std::string& command : hub.commandsSent(i, "$ValidateNick "))
                nicks.push_back(command.substr(14));
        return nicks;
    }
    bool nickInConf(const std::string& nick)
    {
        return Settings::getInstance()->get(S::Nick) == nick &&
               m_sandbox.readFile("conf.xml").find("<Nick type=\"string\">" + nick + "</Nick>") != std::string::npos;
    }

    // Our nick "taken" on a hub of its own that refuses it without listing it.
    std::unique_ptr<TestHub> startRefusedNick(const HubClient::Timing& timing)
    {
        TestHub::Options options;
        options.refusedNicks = {"taken"};
        auto hub = std::make_unique<TestHub>(options);
        Settings::getInstance()->set(I::HubPort, hub->port());
        Settings::getInstance()->set(S::Nick, "taken");
        startClient(timing);
        return hub;
    }

    void startClient() { startClient(fastTiming()); }
    void startClient(const HubClient::Timing& timing)
    {
        m_client = std::make_unique<HubClient>();
        m_client->setTiming(timing);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    }

    // An active session, taken in by the hub, with the peer client that answers need.
    void startActiveWith(DCClient& peers)
    {
        startClient();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(&peers));
        ASSERT_TRUE(waitUntil([&] { return admitted(); }));
        m_client->setMode(HubClient::Active);
    }

    void pump() { m_loop.pump(); }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return m_loop.waitUntil(done, deadline);
    }
    void pumpFor(std::chrono::milliseconds span) { m_loop.pumpFor(span); }
    // Everything the hub sent us before this call has been handled by our session.
    void processedUpToHere()
    {
        const std::string marker = "marker " + std::to_string(++m_markers);
        ASSERT_TRUE(m_hub.sendTo("tester", "$HubName " + marker + "|"));
        ASSERT_TRUE(waitUntil([&] { return m_client->getHubConnection()->getHubName() == marker; }));
    }
    bool loggedIn() { return m_client && m_client->getHubConnection() && m_client->getHubConnection()->isLoggedIn(); }
    // The hub has taken us in: only now do our chat, searches and connection requests
    // go out. That comes a turn after the login, when our loop reads the hub's answer
    // to our $MyINFO; other users may see that $MyINFO before.
    bool admitted() { return loggedIn() && m_client->getHubConnection()->isAdmitted(); }

    Sandbox m_sandbox;
    TestHub m_hub;
    Poller m_poller;
    LoopPump m_loop {m_poller};
    std::unique_ptr<HubClient> m_client;
    int m_markers = 0;
};

TEST_F(HubClientTest, logsInWithTheExactBytes)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") >= 1 && !m_client->getExternalIp().empty(); }));
    // The key of "EXTENDEDPROTOCOL_testhub", computed outside this code base. An extended
    // hub first learns that we want our address.
    const std::string expected =
        "$Supports UserIP2|"
        "$Key u\xd1\xc0\x11\xb0\xa0\x10\x10" "A \xd1\xb1\xb1\xc0\xc0" "01\xb2\x11" "ap\xc1\xd1q|"
        "$ValidateNick tester|"
        "$MyINFO $ALL tester <Tamsken V:1.0.7,M:P,H:1/0/0,S:30>$ $100\x01$$0$|";
    EXPECT_EQ(m_hub.received(0).substr(0, expected.size()), expected);
    EXPECT_TRUE(m_hub.isOnline("tester"));
    EXPECT_EQ(m_client->getNick(), "tester");
    EXPECT_EQ(m_client->getMode(), HubClient::Passive);
    EXPECT_EQ(m_client->getHubConnection()->getHubName(), "Test hub");
    // The hub's $UserIP for our nick gives the external address.
    EXPECT_EQ(m_client->getExternalIp(), "127.0.0.1");
    EXPECT_TRUE(m_client->send("<tester> hello|"));
    EXPECT_TRUE(waitUntil([&] { return m_hub.countSent(0, "<tester> hello") == 1; }));
}

// With the mode known, our $Hello ends the login at once (a stream's search waits for
// it), not the next tick.
TEST_F(HubClientTest, loginEndsAtHelloWhenTheModeIsKnown)
{
    HubClient::Timing timing = fastTiming();
    timing.firstMyINFO = {3600, 0};
    startClient(timing);
    // The hub reads our $MyINFO on its own thread: wait for that, not for our side.
    EXPECT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 1; }));
    EXPECT_TRUE(loggedIn());
}

// Hubs count $MyINFOs and drop a user who sends too many: after the first, one goes out
// only when its text changed (a share size, a mode, a setting the tick finds), never two
// within the spacing.
TEST_F(HubClientTest, sendsMyINFOOnlyWhenItChanged)
{
    HubClient::Timing timing = fastTiming();
    timing.myINFOInterval = {0, 30000};
    timing.myINFOSpacing = {0, 200000};
    startClient(timing);
    ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_hub.countSent(0, "$MyINFO") == 1; }));
    pumpFor(500ms);   // many ticks, nothing changed
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO"), 1u);

    // A setting nobody announces is found by the tick.
    Settings::getInstance()->set(I::UploadSlots, 5);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 2; }));
    EXPECT_NE(m_hub.received(0).find("$MyINFO $ALL tester <Tamsken V:1.0.7,M:P,H:1/0/0,S:5>$ $100\x01$$0$|"),
              std::string::npos);

    m_client->setShareSize(123456789012);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 3; }));
    EXPECT_NE(m_hub.received(0).find("$MyINFO $ALL tester <Tamsken V:1.0.7,M:P,H:1/0/0,S:5>$ $100\x01$$123456789012$|"),
              std::string::npos);
    // A change and back within the spacing leaves the hub's copy right: nothing to send.
    m_client->setShareSize(7);
    m_client->setShareSize(123456789012);
    pumpFor(500ms);
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO"), 3u);
}

TEST_F(HubClientTest, sendsNothingWhileTheModeIsBeingDetected)
{
    Settings::getInstance()->set(S::ConnectionMode, "auto");
    startClient();
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
    pumpFor(100ms);   // several short ticks
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO"), 0u);
    EXPECT_EQ(m_client->getMode(), HubClient::Detecting);
    EXPECT_FALSE(m_client->send("<tester> too early|"));

    m_client->setMode(HubClient::Active);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 1; }));
    EXPECT_NE(m_hub.received(0).find(",M:A,"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return admitted(); }));
    EXPECT_TRUE(m_client->send("<tester> now|"));
}

// A hub adds a user a turn after his first $MyINFO and drops the searches and connection
// requests that come before: they wait until the hub shows that it has added us (our
// $MyINFO, our $Hello or our address from it), or a while without a sign. Another user's
// $MyINFO or $Hello is no sign.
TEST_F(HubClientTest, sendsOnlyOnceTheHubHasAddedUs)
{
    struct Case { std::string sign; bool admits; };
    const std::vector<Case> table = {
        {"$MyINFO $ALL alice <x>$ $100\x01$$0$|$Hello alice|$UserIP alice 127.0.0.1|", false},
        {"$MyINFO $ALL tester <x>$ $100\x01$$0$|", true},
        {"$Hello tester|", true},
        {"$UserIP tester 127.0.0.1|", true},
    };
    TestHub::Options options;
    options.echoMyINFO = false;
    options.lock = "plain_lock";   // no $Supports UserIP2, so no $UserIP of its own
    for (const Case& c : table) {
        SCOPED_TRACE(c.sign);
        TestHub hub(options);
        Settings::getInstance()->set(I::HubPort, hub.port());
        HubClient::Timing timing = fastTiming();
        timing.admissionWait = {3600, 0};
        startClient(timing);
        ASSERT_TRUE(waitUntil([&] { return loggedIn() && hub.countSent(0, "$MyINFO") == 1; }));
        ASSERT_TRUE(hub.sendTo("tester", c.sign + "$HubName seen|"));
        ASSERT_TRUE(waitUntil([&] { return m_client->getHubConnection()->getHubName() == "seen"; }));
        EXPECT_EQ(m_client->getHubConnection()->isAdmitted(), c.admits);
        EXPECT_EQ(m_client->send("$Search Hub:tester F?T?0?9?TTH:A|"), c.admits);
        EXPECT_EQ(m_client->requestConnection("alice"), c.admits);
        ClientManager::getInstance()->removeClient(m_client.get());
        pumpFor(20ms);
        m_client.reset();
    }

    // A hub that shows nothing is taken to have added us after the wait.
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    HubClient::Timing timing = fastTiming();
    timing.admissionWait = {0, 100000};
    startClient(timing);
    ASSERT_TRUE(waitUntil([&] { return m_client->send("<tester> at last|"); }));
    EXPECT_TRUE(waitUntil([&] { return hub.countSent(0, "<tester> at last") == 1; }));
}

// Another session holds our nick (or the hub still holds a ghost of ours): the nick is
// tried again a few times, then we log in under a random stand-in for this session only,
// and once the holder leaves ($Quit) we are back under our own. conf.xml keeps it.
TEST_F(HubClientTest, aNickHeldByAnotherSessionIsKeptAndTakenBackOnceFree)
{
    auto holder = std::make_unique<RawUser>(m_hub.port(), "tester");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
    startClient(nickTiming());
    ASSERT_TRUE(waitUntil([&] { return admitted() && m_client->getNick() != "tester"; })) << m_hub.describe();
    const std::string standIn = m_client->getNick();
    EXPECT_TRUE(m_hub.isOnline(standIn));
    EXPECT_GE(standIn.size(), 14u);
    EXPECT_LE(standIn.size(), 27u);
    EXPECT_EQ(standIn.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    EXPECT_EQ(tries(m_hub, "tester"), 1u + 1u + NickKeeper::SameNickRetries);   // the holder's, then ours
    EXPECT_TRUE(nickInConf("tester"));

    holder.reset();
    ASSERT_TRUE(waitUntil([&] { return admitted() && m_client->getNick() == "tester"; })) << m_hub.describe();
    EXPECT_TRUE(m_hub.isOnline("tester"));
    EXPECT_FALSE(m_hub.isOnline(standIn));
    EXPECT_TRUE(nickInConf("tester"));
}

// A nick the hub refuses without listing it (reserved, banned): the stand-in session
// finds it missing from the user list and tries it once more; refused again, it stays
// under the same stand-in and asks the list no more, so it never bounces between the two.
// conf.xml keeps the nick.
TEST_F(HubClientTest, aNickTheHubRefusesWithoutListingItIsTriedOnceMore)
{
    const std::unique_ptr<TestHub> refusing = startRefusedNick(nickTiming());
    const TestHub& hub = *refusing;
    const size_t allTries = 1 + NickKeeper::SameNickRetries + 1;
    ASSERT_TRUE(waitUntil([&] { return tries(hub, "taken") == allTries && admitted(); })) << hub.describe();
    const std::string standIn = m_client->getNick();
    ASSERT_NE(standIn, "taken");
    pumpFor(300ms);   // six reconnect delays
    EXPECT_EQ(tries(hub, "taken"), allTries) << hub.describe();
    EXPECT_EQ(tries(hub, standIn), 2u);
    EXPECT_TRUE(hub.isOnline(standIn));
    EXPECT_EQ(hub.countSent(hub.connectionCount() - 1, "$GetNickList"), 0u);
    EXPECT_TRUE(nickInConf("taken"));
}

// A stand-in session whose hub never says that the nick left tries it again now and then.
TEST_F(HubClientTest, aStandInSessionTriesTheNickAgainNowAndThen)
{
    HubClient::Timing timing = nickTiming();
    timing.standInRetry = {0, 100000};
    const std::unique_ptr<TestHub> hub = startRefusedNick(timing);
    ASSERT_TRUE(waitUntil([&] { return tries(*hub, "taken") >= 1 + NickKeeper::SameNickRetries + 3; })) << hub->describe();
    EXPECT_TRUE(nickInConf("taken"));
}

// A hub that refuses every nick (a nick rule, a ban) refuses the stand-in as well: that
// one stand-in and the user's nick take turns, and each refused login from then on waits
// twice as long as the one before. conf.xml keeps the nick.
TEST_F(HubClientTest, aHubThatRefusesEveryNickGetsOneStandInAndLoginsThatBackOff)
{
    TestHub::Options options;
    options.refuseEveryNick = true;
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    HubClient::Timing timing = nickTiming();
    timing.afterNickRefused = {0, 20000};
    timing.longestNickRefusedPause = {3600, 0};
    startClient(timing);
    // Pauses of 20, 20 and 50 ms, then 40, 80 and 160 ms; 320 ms after the seventh.
    ASSERT_TRUE(waitUntil([&] { return loginNicks(hub).size() == 7; })) << hub.describe();
    pumpFor(150ms);
    const std::vector<std::string> nicks = loginNicks(hub);
    ASSERT_EQ(nicks.size(), 7u) << hub.describe();
    const std::string& standIn = nicks[3];
    EXPECT_NE(standIn, "tester");
    EXPECT_EQ(nicks, (std::vector<std::string> {"tester", "tester", "tester", standIn, "tester", standIn, "tester"}));
    EXPECT_TRUE(nickInConf("tester"));
}

// A nick registered on the hub under a password we lack: the session goes on under the
// stand-in, and that hub is not asked for the nick again (its user list lacks it, the
// stand-in's retry comes). conf.xml keeps the nick.
TEST_F(HubClientTest, aRegisteredNickLeavesTheSessionUnderTheStandInAndConfXmlAsItWas)
{
    TestHub::Options options;
    options.registeredNicks = {"tester"};
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    HubClient::Timing timing = nickTiming();
    timing.standInRetry = {0, 100000};
    startClient(timing);
    ASSERT_TRUE(waitUntil([&] { return admitted() && m_client->getNick() != "tester"; })) << hub.describe();
    const std::string standIn = m_client->getNick();
    pumpFor(300ms);   // three of the stand-in's retries
    EXPECT_EQ(loginNicks(hub), (std::vector<std::string> {"tester", standIn})) << hub.describe();
    EXPECT_TRUE(hub.isOnline(standIn));
    EXPECT_TRUE(nickInConf("tester"));
}

// An empty Nick gets a random one, kept in conf.xml for later sessions.
TEST_F(HubClientTest, anEmptyNickGetsARandomOneThatIsKept)
{
    Settings::getInstance()->set(S::Nick, "");
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    const std::string nick = m_client->getNick();
    EXPECT_GE(nick.size(), 14u);
    EXPECT_TRUE(m_hub.isOnline(nick));
    EXPECT_TRUE(nickInConf(nick));
}

// A redirect while the stand-in is in use: the new hub is asked for the user's nick first.
TEST_F(HubClientTest, aRedirectedStandInSessionAsksTheNewHubForTheUsersNick)
{
    TestHub other;
    const std::unique_ptr<TestHub> refusing = startRefusedNick(nickTiming());
    // The stand-in settled: its first session goes back to the nick once the user list
    // lacks it, and a redirect sent to that session would be lost with it.
    const size_t allTries = 1 + NickKeeper::SameNickRetries + 1;
    ASSERT_TRUE(waitUntil([&] { return tries(*refusing, "taken") == allTries && admitted(); })) << refusing->describe();
    ASSERT_NE(m_client->getNick(), "taken");
    ASSERT_TRUE(refusing->sendTo(m_client->getNick(), "$ForceMove 127.0.0.1:" + std::to_string(other.port()) + "|"));
    ASSERT_TRUE(waitUntil([&] { return other.connectionCount() == 1 && loginNicks(other).size() == 1; }));
    ASSERT_EQ(loginNicks(other), std::vector<std::string> {"taken"}) << other.describe();
    EXPECT_TRUE(waitUntil([&] { return admitted() && m_client->getNick() == "taken"; })) << other.describe();
    EXPECT_TRUE(nickInConf("taken"));
}

TEST_F(HubClientTest, reconnectsOnceAfterTheHubCloses)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
    m_hub.closeConnection(0);
    ASSERT_TRUE(waitUntil([&] { return m_hub.connectionCount() == 2 && m_hub.isOnline("tester"); }));
    pumpFor(300ms);   // six reconnect delays
    EXPECT_EQ(m_hub.connectionCount(), 2u);
    EXPECT_TRUE(m_client->isConnected());
}

TEST_F(HubClientTest, forceMoveGivesExactlyOneConnectionToTheNewHub)
{
    TestHub other;
    TestHub third;
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    // Both forms hubs send: host:port, and the hub URL.
    m_hub.sendTo("tester", "$ForceMove 127.0.0.1:" + std::to_string(other.port()) + "|");
    m_hub.closeConnection(0);
    ASSERT_TRUE(waitUntil([&] { return other.isOnline("tester"); }));
    other.sendTo("tester", "$ForceMove dchub://127.0.0.1:" + std::to_string(third.port()) + "|");
    ASSERT_TRUE(waitUntil([&] { return third.isOnline("tester"); }));
    pumpFor(400ms);   // well past every reconnect delay
    EXPECT_EQ(third.connectionCount(), 1u);
    EXPECT_EQ(other.connectionCount(), 1u);
    EXPECT_EQ(m_hub.connectionCount(), 1u);
    EXPECT_TRUE(third.isOnline("tester"));
}

TEST_F(HubClientTest, staysLoggedInWhileOthersJoin)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    RawUser alice(m_hub.port(), "alice");
    RawUser bob(m_hub.port(), "bob");
    ASSERT_TRUE(waitUntil([&] { return m_hub.nicks().size() == 3; }));
    pumpFor(100ms);
    EXPECT_EQ(m_hub.connectionCount(), 3u);
    EXPECT_TRUE(loggedIn());
    EXPECT_FALSE(m_client->getHubConnection()->isClosed());

}

// Out-of-order login commands and a password request end the session; the next one
// starts 50 ms later, and after $GetPass under the stand-in. conf.xml keeps the nick.
TEST_F(HubClientTest, outOfOrderCommandsAndPasswordRequestsReconnect)
{
    struct Case { std::string command; bool keepsNick; };
    const std::vector<Case> table = {
        {"$Lock again Pk=x|", true},
        {"$GetPass|", false},
    };
    const std::string own = Settings::getInstance()->get(S::Nick);
    startClient();
    size_t connections = 1;
    for (const Case& c : table) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_hub.isOnline(own); }));
        ASSERT_TRUE(m_hub.sendTo(own, c.command));
        ++connections;
        ASSERT_TRUE(waitUntil([&] { return m_hub.connectionCount() == connections && loggedIn(); }));
        EXPECT_EQ(m_client->getNick() == own, c.keepsNick);
        EXPECT_TRUE(nickInConf(own));
    }
}

TEST_F(HubClientTest, commandsTypedIntoChatStayChat)
{
    TestHub other;
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    RawUser mallory(m_hub.port(), "mallory");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("mallory"); }));
    mallory.send("<mallory> +ForceMove 127.0.0.1:" + std::to_string(other.port()) + "|");
    mallory.send("<mallory> !Hello tester|<mallory> +Lock x Pk=y|<mallory> +ValidateDenide tester|");
    mallory.send("<mallory> marker|");
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(size_t(m_hub.indexOf("mallory")), "<mallory> marker") == 1; }));
    processedUpToHere();
    pumpFor(200ms);
    EXPECT_EQ(other.connectionCount(), 0u);
    EXPECT_EQ(m_hub.connectionCount(), 2u);
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(Settings::getInstance()->get(S::Nick), "tester");
}

TEST_F(HubClientTest, passiveClientDoesNotBounceRevConnectToMe)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return admitted(); }));
    RawUser alice(m_hub.port(), "alice");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("alice"); }));
    const int aliceIndex = m_hub.indexOf("alice");
    alice.send("$RevConnectToMe alice tester|");
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(size_t(aliceIndex), "$RevConnectToMe") == 1; }));
    processedUpToHere();
    pumpFor(100ms);
    EXPECT_EQ(m_hub.countSent(0, "$RevConnectToMe"), 0u);
    // alice said she is passive: while we are passive too she cannot be reached.
    m_hub.sendTo("tester", "$RevConnectToMe carol somebodyelse|");
    processedUpToHere();
    EXPECT_TRUE(m_client->isUnreachablePeer("alice"));
    EXPECT_FALSE(m_client->isUnreachablePeer("carol"));
    EXPECT_FALSE(m_client->isUnreachablePeer("bob"));
    m_client->setMode(HubClient::Detecting);
    EXPECT_TRUE(m_client->isUnreachablePeer("alice"));
    m_client->setMode(HubClient::Active);
    EXPECT_FALSE(m_client->isUnreachablePeer("alice"));
    m_client->setMode(HubClient::Passive);

    // Our own request goes out as $RevConnectToMe while passive.
    EXPECT_TRUE(m_client->requestConnection("alice"));
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$RevConnectToMe tester alice") == 1; }));

    // Nicks are kept in UTF-8 and go out in the hub's code page.
    const std::string wire = Text::fromUtf8("J\xc3\xb6rg", DCCommands::HubCharset);
    ASSERT_NE(wire, "J\xc3\xb6rg");
    EXPECT_TRUE(m_client->requestConnection("J\xc3\xb6rg"));
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$RevConnectToMe tester " + wire) == 1; }));
}

// Hub input that needs the UDP or the peer client can still come while a stop has
// removed them: it is dropped, and our own requests say they were not sent.
TEST_F(HubClientTest, hubInputWithoutTheUdpOrPeerClientIsDropped)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    m_client->setMode(HubClient::Active);
    ASSERT_EQ(ClientManager::getInstance()->getClient("UDPClient"), nullptr);
    ASSERT_EQ(ClientManager::getInstance()->getClient("DCClient"), nullptr);
    ASSERT_TRUE(m_hub.sendTo("tester", "$Search 127.0.0.1:9 F?T?0?1?anything|"));
    ASSERT_TRUE(m_hub.sendTo("tester", "$ConnectToMe tester 127.0.0.1:9|"));
    processedUpToHere();
    EXPECT_TRUE(loggedIn());
    EXPECT_FALSE(m_client->requestConnection("alice"));
    EXPECT_EQ(m_hub.countSent(0, "$ConnectToMe alice"), 0u);
}

// A passive peer's $RevConnectToMe, repeated without end, gets a few answers a minute:
// no one can make us flood the hub, or that peer, with connect requests.
TEST_F(HubClientTest, repeatedRevConnectToMeGetsAFewAnswers)
{
    DCClient peers;
    startActiveWith(peers);
    RawUser alice(m_hub.port(), "alice");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("alice"); }));
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += "$RevConnectToMe alice tester|";
    alice.send(flood);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(size_t(m_hub.indexOf("alice")), "$RevConnectToMe") == 200; }));
    processedUpToHere();
    // What we sent before the marker has reached the hub once the marker has.
    ASSERT_TRUE(m_client->send("<tester> marker|"));
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "<tester> marker") == 1; }));
    EXPECT_EQ(m_hub.countSent(0, "$ConnectToMe alice "), HubClient::MaxAnswersPerNickPerMinute);
    ClientManager::getInstance()->removeClient(&peers);
}

// $RevConnectToMe is answered only for users the hub has listed (in its $NickList at our
// login, or by their $MyINFO) and not seen quit, and only so often for all of them
// together: a hub that passes on whatever its users send must not have us flood it,
// whatever nicks the requests name.
TEST_F(HubClientTest, revConnectToMeIsAnsweredOnlyForListedUsersUnderABoundForAll)
{
    // On the hub before us, without a $MyINFO yet: only the $NickList names him.
    LoopbackPeer early(m_hub.port());
    early.send("$Key x|$ValidateNick early|");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("early"); }));
    DCClient peers;
    startActiveWith(peers);
    std::string listing;
    for (int i = 0; i < 500; ++i)
        listing += userInfo("user" + std::to_string(i));
    ASSERT_TRUE(m_hub.sendTo("tester", listing + "$Quit user0|"));
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += "$RevConnectToMe ghost" + std::to_string(i) + " tester|";
    flood += "$RevConnectToMe user0 tester|$RevConnectToMe early tester|";
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i < 500; ++i)
            flood += "$RevConnectToMe user" + std::to_string(i) + " tester|";
    }
    ASSERT_TRUE(m_hub.sendTo("tester", flood));
    processedUpToHere();
    // What we sent before the marker has reached the hub once the marker has.
    const size_t us = size_t(m_hub.indexOf("tester"));
    ASSERT_TRUE(m_client->send("<tester> marker|"));
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(us, "<tester> marker") == 1; }));
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe "), HubClient::MaxAnswersPerMinute);
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe ghost"), 0u);
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe user0 "), 0u);
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe early "), 1u);
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe user1 "), 1u);
    ClientManager::getInstance()->removeClient(&peers);
}

// Users who came before us are known to us only from the hub's user list. A hub that
// sends it at login is not asked again (hubs count $GetNickList); one that sends it only
// when asked is asked once, and the earlier user's $RevConnectToMe is answered.
TEST_F(HubClientTest, theUserListIsAskedForOnlyWhenTheHubDidNotSendIt)
{
    for (const bool listAtLogin : {true, false}) {
        SCOPED_TRACE(listAtLogin);
        TestHub::Options options;
        options.listAtLogin = listAtLogin;
        TestHub hub(options);
        Settings::getInstance()->set(I::HubPort, hub.port());
        RawUser early(hub.port(), "early");
        ASSERT_TRUE(waitUntil([&] { return hub.isOnline("early"); }));
        DCClient peers;
        startClient();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(&peers));
        ASSERT_TRUE(waitUntil([&] { return admitted(); }));
        m_client->setMode(HubClient::Active);
        const size_t us = size_t(hub.indexOf("tester"));
        EXPECT_TRUE(waitUntil([&] { return m_client->getHubConnection()->isListedUser("early"); })) << hub.describe();
        early.send("$RevConnectToMe early tester|");
        EXPECT_TRUE(waitUntil([&] { return hub.countSent(us, "$ConnectToMe early ") == 1; })) << hub.describe();
        EXPECT_EQ(hub.countSent(us, "$GetNickList"), listAtLogin ? 0u : 1u);
        ClientManager::getInstance()->removeClient(&peers);
        ClientManager::getInstance()->removeClient(m_client.get());
        pumpFor(20ms);
        m_client.reset();
    }
}

// A flood of $RevConnectToMe from 20 listed nicks, faster than we answer: a user who
// asks once the answers of the span are spent gets the next one, before any flooding
// nick gets another, and every request repeated within the span is one.
TEST_F(HubClientTest, aRevConnectToMeFloodLeavesAUserWhoAsksLaterHisTurn)
{
    DCClient peers;
    HubClient::Timing timing = fastTiming();
    timing.answerSpan = {1, 0};
    startClient(timing);
    ASSERT_TRUE(ClientManager::getInstance()->addClient(&peers));
    ASSERT_TRUE(waitUntil([&] { return admitted(); }));
    m_client->setMode(HubClient::Active);
    RawUser real(m_hub.port(), "real");
    std::string listing, burst;
    for (int i = 0; i < 20; ++i) {
        listing += userInfo("flood" + std::to_string(i));
        burst += "$RevConnectToMe flood" + std::to_string(i) + " tester|";
    }
    ASSERT_TRUE(m_hub.sendTo("tester", listing));
    ASSERT_TRUE(waitUntil([&] { return m_client->getHubConnection()->isListedUser("real"); }));
    const size_t us = size_t(m_hub.indexOf("tester"));
    // The flood spends the span's answers.
    ASSERT_TRUE(waitUntil([&] {
        m_hub.sendTo("tester", burst);
        pumpFor(10ms);
        return m_hub.countSent(us, "$ConnectToMe ") >= HubClient::MaxAnswersPerMinute;
    })) << m_hub.describe();
    real.send("$RevConnectToMe real tester|");
    ASSERT_TRUE(waitUntil([&] {
        m_hub.sendTo("tester", burst);
        pumpFor(10ms);
        return m_hub.countSent(us, "$ConnectToMe real ") == 1;
    })) << m_hub.describe();
    ClientManager::getInstance()->removeClient(&peers);
}

// The hub lists 200,000 users in one $NickList: the table keeps the latest of them and
// never a nick longer than hubs allow. A user who joins later is noted and answered; one
// forgotten to make room is asked for ($GetINFO) when he asks us to connect, and answered
// once the hub has told us of him again.
TEST_F(HubClientTest, aFullUserTableMakesRoomForUsersWhoJoinLater)
{
    RawUser early(m_hub.port(), "early");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("early"); }));
    DCClient peers;
    startActiveWith(peers);
    HubConnection* session = m_client->getHubConnection();
    ASSERT_TRUE(waitUntil([&] { return session->isListedUser("early"); }));
    constexpr int Listed = 2 * HubConnection::MaxListedUsers;
    const std::string tooLong(ListedUsers::MaxNickBytes + 1, 'x');
    std::string list = "$NickList ";
    for (int i = 0; i < Listed; ++i)
        list += "user" + std::to_string(i) + "$$";
    list += "|" + userInfo(tooLong);
    // In pieces, with our loop reading between them: the hub's writes block.
    for (size_t at = 0; at < list.size(); at += 64 * 1024) {
        ASSERT_TRUE(m_hub.sendTo("tester", list.substr(at, 64 * 1024)));
        pump();
    }
    processedUpToHere();
    EXPECT_FALSE(session->isListedUser("early"));
    EXPECT_FALSE(session->isListedUser("user" + std::to_string(Listed - HubConnection::MaxListedUsers - 1)));
    EXPECT_TRUE(session->isListedUser("user" + std::to_string(Listed - HubConnection::MaxListedUsers)));
    EXPECT_TRUE(session->isListedUser("user" + std::to_string(Listed - 1)));
    EXPECT_FALSE(session->isListedUser(tooLong));

    RawUser late(m_hub.port(), "late");
    ASSERT_TRUE(waitUntil([&] { return session->isListedUser("late"); }));
    const size_t us = size_t(m_hub.indexOf("tester"));
    late.send("$RevConnectToMe late tester|");
    EXPECT_TRUE(waitUntil([&] { return m_hub.countSent(us, "$ConnectToMe late ") == 1; })) << m_hub.describe();

    early.send("$RevConnectToMe early tester|");
    ASSERT_TRUE(waitUntil([&] { return session->isListedUser("early"); })) << m_hub.describe();
    EXPECT_EQ(m_hub.countSent(us, "$GetINFO early tester"), 1u);
    EXPECT_EQ(m_hub.countSent(us, "$ConnectToMe early "), 0u);
    early.send("$RevConnectToMe early tester|");
    EXPECT_TRUE(waitUntil([&] { return m_hub.countSent(us, "$ConnectToMe early ") == 1; })) << m_hub.describe();
    EXPECT_EQ(session, m_client->getHubConnection());
    ClientManager::getInstance()->removeClient(&peers);
}

// Our own nick goes out in the hub's code page like every other text: login, $MyINFO,
// $RevConnectToMe; the hub's $UserIP for it is recognised as ours.
TEST_F(HubClientTest, ownNickGoesOutInTheHubsCodePage)
{
    UserLocale russian("ru_RU.UTF-8");   // code page CP1251
    Settings::getInstance()->set(S::Nick, "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82");   // "Test" in Cyrillic
    const std::string wire = "\xd2\xe5\xf1\xf2";
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_client->getExternalIp() == "127.0.0.1"; }));
    EXPECT_TRUE(m_hub.isOnline(wire));
    EXPECT_EQ(m_hub.countSent(0, "$ValidateNick " + wire), 1u);
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO $ALL " + wire + " <Tamsken"), 1u);
    EXPECT_EQ(m_client->getNick(), "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82");
    EXPECT_TRUE(m_client->requestConnection("alice"));
    EXPECT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$RevConnectToMe " + wire + " alice") == 1; }));
}

// A nick that would end its field or command on the wire is never sent: a random one is.
TEST_F(HubClientTest, nickThatBreaksTheWireIsReplaced)
{
    for (const std::string nick : {"a|$Kick x", "two words", "a$b"}) {
        SCOPED_TRACE(nick);
        TestHub hub;
        Settings::getInstance()->set(I::HubPort, hub.port());
        Settings::getInstance()->set(S::Nick, nick);
        startClient();
        ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
        const std::string used = m_client->getNick();
        EXPECT_NE(used, nick);
        EXPECT_TRUE(hub.isOnline(used));
        EXPECT_EQ(hub.received(0).find(nick), std::string::npos);
        ClientManager::getInstance()->removeClient(m_client.get());
        pumpFor(20ms);
        m_client.reset();
    }
}

// Hubs pass no searches to a user sharing nothing: a new share size must not wait for
// the periodic $MyINFO; yet $MyINFOs stay spaced out, as hubs count them.
TEST_F(HubClientTest, shareSizeChangeGoesOutSoonButSpacedOut)
{
    HubClient::Timing timing = fastTiming();
    timing.myINFOInterval = {3600, 0};
    // Far longer than the short runs below that show nothing goes out: only a hang of the
    // loop or of the hub's thread lets the spacing end inside one.
    timing.myINFOSpacing = {3, 0};
    startClient(timing);
    ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_hub.countSent(0, "$MyINFO") == 1; }));

    m_client->setShareSize(1000);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 2; }));
    EXPECT_NE(m_hub.received(0).find("$1000$|"), std::string::npos);
    m_client->setShareSize(2000);
    m_client->setShareSize(3000);
    // A short run brings nothing; then one $MyINFO carries the last size.
    pumpFor(150ms);
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO"), 2u);
    ASSERT_TRUE(waitUntil([&] { return m_hub.countSent(0, "$MyINFO") == 3; }));
    EXPECT_NE(m_hub.received(0).find("$3000$|"), std::string::npos);
    EXPECT_EQ(m_hub.received(0).find("$2000$|"), std::string::npos);
    pumpFor(400ms);
    EXPECT_EQ(m_hub.countSent(0, "$MyINFO"), 3u);
}

TEST_F(HubClientTest, userIPSetsOnlyOurOwnDottedAddress)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    // The hub answers our first $MyINFO with $UserIP, on its own time.
    ASSERT_TRUE(waitUntil([&] { return m_client->getExternalIp() == "127.0.0.1"; }));
    const std::vector<std::pair<std::string, std::string>> table = {
        {"$UserIP alice 127.9.9.9|", "127.0.0.1"},
        {"$UserIP tester 127.1.2.3$$alice 127.9.9.9$$|", "127.1.2.3"},
        {"$UserIP tester evil.example$$|", "127.1.2.3"},
        {"$UserIP tester 127.1.2.300|", "127.1.2.3"},
        {"$UserIP tester 127.4.4.4|", "127.4.4.4"},
    };
    for (const auto& [command, expected] : table) {
        SCOPED_TRACE(command);
        m_hub.sendTo("tester", command);
        processedUpToHere();
        EXPECT_EQ(m_client->getExternalIp(), expected);
    }
}

TEST_F(HubClientTest, holdsLargeHubInputWhole)
{
    // A small send buffer: the kernel holds little of the line, and the hub must not wait
    // for a reader that only reads while this thread runs its loop.
    TestHub::Options options;
    options.sendBuffer = 64 * 1024;
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    // A 2 MiB line (above a peer connection's cap) arrives in pieces and is still one command.
    hub.sendTo("tester", "<hub> " + std::string(2 * 1024 * 1024, 'a'));
    hub.sendTo("tester", "|$HubName after|");
    // A sanitizer build on a loaded machine takes many seconds over the pieces.
    ASSERT_TRUE(waitUntil([&] { return m_client->getHubConnection()->getHubName() == "after"; }, 60s));
    EXPECT_EQ(hub.connectionCount(), 1u);
}

TEST_F(HubClientTest, unresolvableHostKeepsRetryingWithoutHoldingTheLoop)
{
    Settings::getInstance()->set(S::HubHost, "no-such-hub.invalid");
    startClient();
    // The loop keeps serving a 10 ms timer while the lookups fail.
    int ticks = 0;
    event* timer = m_poller.addTimer({0, 10000}, [](int, short, void* arg) { ++*static_cast<int*>(arg); }, &ticks);
    EXPECT_TRUE(waitUntil([&] { return ticks >= 15; }));
    m_poller.removeTimer(timer);
    EXPECT_FALSE(m_client->isConnected());

    // The next attempt reads the changed setting.
    Settings::getInstance()->set(S::HubHost, "127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
}

TEST_F(HubClientTest, stopClosesAndNeverReconnects)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    ClientManager::getInstance()->removeClient(m_client.get());
    ASSERT_TRUE(waitUntil([&] { return !m_hub.isOnline("tester"); }));
    pumpFor(200ms);
    EXPECT_EQ(m_hub.connectionCount(), 1u);
    m_client.reset();
}

TEST_F(HubClientTest, withoutHubConnectionModeAndShareChangesAreKept)
{
    Settings::getInstance()->set(I::HubPort, 1);   // nothing listens there
    startClient();
    m_client->setMode(HubClient::Active);
    m_client->setShareSize(42);
    pumpFor(50ms);
    EXPECT_EQ(m_client->getMode(), HubClient::Active);
    EXPECT_EQ(m_client->getShareSize(), 42);
    EXPECT_FALSE(m_client->isConnected());
    EXPECT_FALSE(m_client->send("<x> y|"));
}

// A real peer on the same hub: eiskaltdcpp sees our nick with our $MyINFO tag, and chat
// passes both ways. Its $Key for a lock whose key holds escaped bytes is the outside
// oracle of the key transform.
TEST_F(HubClientTest, eiskaltdcppOnTheSameHubSeesUsAndChats)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    TestHub::Options options;
    options.lock = "EXTENDEDPROTOCOL_ee5wgDDBs8v1";
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    Settings::getInstance()->set(S::Nick, "tamsken_user");
    startClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));

    EiskaltPeer peer(m_sandbox.path() + "/eiskalt", "peer");
    std::string why;
    ASSERT_TRUE(peer.waitReady(why, [this] { pump(); })) << why;
    const std::string hubUrl = "dchub://127.0.0.1:" + std::to_string(hub.port());
    const std::string onHub = "\"huburl\":" + EiskaltPeer::quote(hubUrl);
    peer.call("hub.add", "{" + onHub + ",\"enc\":\"\"}");
    ASSERT_TRUE(waitUntil([&] { return hub.isOnline("peer"); }, 20s)) << peer.log();

    const size_t peerIndex = size_t(hub.indexOf("peer"));
    EXPECT_EQ(hub.keyOf(peerIndex), DCCommands::lockToKey(options.lock));
    EXPECT_NE(hub.keyOf(peerIndex).find("/%DCN005%/"), std::string::npos);

    std::string users;
    ASSERT_TRUE(waitUntil([&] {
        users = peer.call("hub.getusers", "{" + onHub + ",\"separator\":\";\"}");
        return users.find("tamsken_user") != std::string::npos;
    }, 20s)) << users;
    std::string info;
    ASSERT_TRUE(waitUntil([&] {
        info = peer.call("hub.getuserinfo", "{" + onHub + ",\"nick\":\"tamsken_user\"}");
        // The hub strips the tag; the connection field reads whole only when its status
        // byte follows it.
        return info.find("\"Connection\":\"100\"") != std::string::npos;
    }, 20s)) << info;

    ASSERT_TRUE(waitUntil([&] { return admitted(); }));
    EXPECT_TRUE(m_client->send("<tamsken_user> hello from tamsken|"));
    std::string chat;
    EXPECT_TRUE(waitUntil([&] {
        chat = peer.call("hub.getchat", "{" + onHub + ",\"separator\":\"\\n\"}");
        return chat.find("hello from tamsken") != std::string::npos;
    }, 20s)) << chat;

    peer.call("hub.say", "{" + onHub + ",\"message\":\"hello from peer\"}");
    const size_t ours = size_t(hub.indexOf("tamsken_user"));
    EXPECT_TRUE(waitUntil([&] { return hub.delivered(ours).find("<peer> hello from peer|") != std::string::npos; }, 20s));
    EXPECT_TRUE(loggedIn());
}

} // namespace

// "active" in the settings, but a listener could not be opened (the bind address is not
// one of this machine's): peers cannot reach us, so the session logs in passive.
TEST_F(HubClientTest, activeSettingWithAFailedListenerLogsInPassive)
{
    for (const std::string failing : {"DCClient", "UDPClient"}) {
        SCOPED_TRACE(failing);
        Settings::getInstance()->set(S::ConnectionMode, "active");
        Settings::getInstance()->set(S::BindAddress, "192.0.2.1");
        const size_t session = m_hub.connectionCount();   // this round's hub session
        startClient();
        std::unique_ptr<ClientBase> listener;
        if (failing == "DCClient")
            listener = std::make_unique<DCClient>();
        else
            listener = std::make_unique<UDPClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(listener.get()));
        Settings::getInstance()->set(S::BindAddress, "0.0.0.0");
        ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_hub.countSent(session, "$MyINFO") >= 1; }));
        EXPECT_EQ(m_client->getMode(), HubClient::Passive);
        EXPECT_NE(m_hub.received(session).find(",M:P,"), std::string::npos);
        ClientManager::getInstance()->removeClient(listener.get());
        ClientManager::getInstance()->removeClient(m_client.get());
        pumpFor(20ms);
        m_client.reset();
    }
}

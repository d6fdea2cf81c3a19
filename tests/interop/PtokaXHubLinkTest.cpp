// Our hub link against PtokaX through a box in the middle that forgets idle links, as home
// routers and carrier NATs do, or that stops forwarding them without a word. Our
// keep-alive interval, link timeout and reconnect delays are scaled down (default 60 s,
// 60 s and 5 s) so that a run fits seconds, and so is the pause before a refused nick is
// tried again (10 s).
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DroppingLoopback.h"
#include "ForgetfulRelay.h"
#include "PtokaXSessionTest.h"
#include "Settings.h"
#include "clients/hub/HubConnection.h"

using namespace interop;
using namespace std::chrono_literals;

namespace {

HubClient::Timing quickTiming()
{
    HubClient::Timing timing;
    timing.keepAlive = {0, 200000};
    timing.afterConnectError = {0, 200000};
    timing.afterClose = {0, 200000};
    return timing;
}

class PtokaXHubLinkTest : public PtokaXSessionTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startHub());
        m_relay = std::make_unique<ForgetfulRelay>(m_hub->port());
        Settings::getInstance()->set(Settings::IntSetting::HubPort, m_relay->port());
        ASSERT_NO_FATAL_FAILURE(startClient(quickTiming()));
    }
    void TearDown() override
    {
        PtokaXSessionTest::TearDown();
        m_relay.reset();
    }

    // The hub has added us on the `sessions`th link, and we know it.
    bool onTheHub(size_t sessions)
    {
        return m_loop.waitUntil([&] {
            HubConnection* session = m_client->getHubConnection();
            return m_hub->count("tester", "CONNECTED") >= sessions && session && session->isAdmitted() &&
                   m_relay->linkCount() >= sessions;
        }, 60s);
    }
    // Bare "|"s the client sent on a link after its first $MyINFO.
    size_t heartbeats(size_t link) const
    {
        const std::string sent = m_relay->fromClient(link);
        const size_t myINFO = sent.find("$MyINFO ");
        if (myINFO == std::string::npos)
            return 0;
        size_t n = 0;
        for (size_t at = sent.find("||", myINFO); at != std::string::npos; at = sent.find("||", at + 1))
            ++n;
        return n;
    }

    std::unique_ptr<ForgetfulRelay> m_relay;
};

// With nothing to tell the hub, a bare "|" keeps the link in use; the hub counts it as no
// $MyINFO and keeps us.
TEST_F(PtokaXHubLinkTest, aQuietLinkCarriesBareHeartbeatsTheHubIgnores)
{
    ASSERT_TRUE(onTheHub(1)) << m_hub->commandLog();
    HubConnection* session = m_client->getHubConnection();
    ASSERT_TRUE(m_loop.waitUntil([&] { return heartbeats(0) >= 3; }, 30s)) << m_relay->fromClient(0);
    EXPECT_EQ(m_hub->count("tester", "MyINFO"), 1u) << m_hub->commandLog();
    EXPECT_EQ(m_hub->count("tester", "DISCONNECTED"), 0u) << m_hub->commandLog();
    EXPECT_EQ(m_client->getHubConnection(), session);
    EXPECT_TRUE(m_client->isConnected());
}

// The box forgets our idle link and tells nobody: our next heartbeat gets the reset, the
// session says it is off the hub while it cannot get back, and logs in again, under its
// own nick, once the box lets links through again.
TEST_F(PtokaXHubLinkTest, aLinkTheRelayForgotIsNoticedAndLoggedIntoAgain)
{
    ASSERT_TRUE(onTheHub(1)) << m_hub->commandLog();
    m_relay->forget();
    ASSERT_TRUE(m_loop.waitUntil([&] { return !m_client->isConnected(); }, 60s)) << m_relay->fromClient(0);
    EXPECT_EQ(m_relay->resetCount(), 1u);
    EXPECT_FALSE(m_client->send("<tester> anyone?|"));
    m_loop.pumpFor(600ms);   // several reconnect delays against the refusing box
    EXPECT_FALSE(m_client->isConnected());
    EXPECT_EQ(m_client->getNick(), "");

    m_relay->acceptAgain();
    ASSERT_TRUE(onTheHub(2)) << m_hub->commandLog();
    EXPECT_EQ(m_client->getNick(), "tester");
    EXPECT_TRUE(m_client->isConnected());
    EXPECT_TRUE(m_client->send("<tester> back|"));
}

// PtokaX on a loopback of the test's own, where tc can lose every packet of the hub's
// port: no user-space relay can hold bytes unacknowledged.
class PtokaXSilentLinkTest : public PtokaXSessionTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_network.error(), "");
        ASSERT_NO_FATAL_FAILURE(startHub());
        m_poller.setConnectTimeout({1, 0});
    }
    void startSilentClient()
    {
        HubClient::Timing timing = quickTiming();
        timing.linkTimeout = {2, 0};
        timing.afterConnectTimeout = {0, 200000};
        timing.afterNickRefused = {0, 500000};
        timing.afterNickFree = {0, 200000};
        // Only the hub's word brings the nick back here.
        timing.standInRetry = {3600, 0};
        ASSERT_NO_FATAL_FAILURE(startClient(timing));
    }

    // The hub has added us on the `sessions`th login, under whichever nick, and we know it.
    bool onTheHub(size_t sessions)
    {
        return m_loop.waitUntil([&] {
            HubConnection* session = m_client->getHubConnection();
            return logins() >= sessions && session && session->isAdmitted();
        }, 60s);
    }
    size_t logins() const
    {
        const std::string log = m_hub->commandLog();
        const std::string needle = " 127.0.0.1 CONNECTED ";
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    // The route to the hub goes silent: no reset, no answer, our heartbeat is never
    // acknowledged. Only the kernel's link timeout closes the link (else it retransmits
    // for a quarter of an hour), and the session, which /status reports, says it is off
    // the hub until the route comes back and it has logged in again. The hub may still
    // hold the dead link's session under our nick then (a ghost, gone once the hub writes
    // to it): the session is back under its nick all the same, and conf.xml unchanged.
    void loseTheRouteAndComeBack()
    {
        ASSERT_TRUE(onTheHub(1)) << m_hub->commandLog();
        const std::string nick = m_client->getNick();
        ASSERT_NE(nick, "");
        const std::string conf = m_box.readFile("conf.xml");
        ASSERT_NE(conf.find(">" + nick + "</Nick>"), std::string::npos) << conf;
        ASSERT_TRUE(m_network.drop(m_hub->port())) << m_network.error();
        // A link timeout of 2 s: a minute is reached only when nothing watches the link.
        ASSERT_TRUE(m_loop.waitUntil([&] { return !m_client->isConnected(); }, 60s));
        EXPECT_FALSE(m_client->send("<" + nick + "> anyone?|"));
        m_loop.pumpFor(3s);   // connection attempts that time out against the silent route
        EXPECT_FALSE(m_client->isConnected());
        EXPECT_EQ(m_client->getNick(), "");
        EXPECT_EQ(logins(), 1u) << m_hub->commandLog();

        ASSERT_TRUE(m_network.passAll()) << m_network.error();
        ASSERT_TRUE(m_loop.waitUntil([&] {
            HubConnection* session = m_client->getHubConnection();
            return session && session->isAdmitted() && m_client->getNick() == nick;
        }, 60s)) << m_hub->commandLog();
        EXPECT_EQ(m_hub->count(nick, "CONNECTED"), 2u) << m_hub->commandLog();
        EXPECT_EQ(m_box.readFile("conf.xml"), conf);
        EXPECT_TRUE(m_client->send("<" + nick + "> back|"));
    }

    DroppingLoopback m_network;
};

TEST_F(PtokaXSilentLinkTest, aLinkWhoseRouteWentSilentIsNoticedAndLoggedIntoAgain)
{
    ASSERT_NO_FATAL_FAILURE(startSilentClient());
    loseTheRouteAndComeBack();
}

// Without a nick of the user's, the random one chosen at the first login is his from then on.
TEST_F(PtokaXSilentLinkTest, aRandomNickIsKeptThroughTheSilentRoute)
{
    Settings::getInstance()->set(Settings::StrSetting::Nick, "");
    ASSERT_NO_FATAL_FAILURE(startSilentClient());
    loseTheRouteAndComeBack();
}

} // namespace

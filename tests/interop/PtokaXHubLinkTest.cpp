// Our hub link against PtokaX through a box in the middle that forgets idle links, as home
// routers and carrier NATs do. Our keep-alive interval and reconnect delays are scaled
// down (default 60 s and 5 s) so that a run fits seconds.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ForgetfulRelay.h"
#include "PtokaXSessionTest.h"
#include "Settings.h"
#include "clients/hub/HubConnection.h"

using namespace interop;
using namespace std::chrono_literals;

namespace {

class PtokaXHubLinkTest : public PtokaXSessionTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startHub());
        m_relay = std::make_unique<ForgetfulRelay>(m_hub->port());
        Settings::getInstance()->set(Settings::IntSetting::HubPort, m_relay->port());
        HubClient::Timing timing;
        timing.keepAlive = {0, 200000};
        timing.afterConnectError = {0, 200000};
        timing.afterClose = {0, 200000};
        ASSERT_NO_FATAL_FAILURE(startClient(timing));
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

} // namespace

// Our nick against PtokaX while another live session holds it. The pause before a
// refused nick is tried again (10 s) and the reconnect delays are scaled down.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackSocket.h"
#include "PtokaXSessionTest.h"
#include "Settings.h"
#include "clients/hub/HubConnection.h"

using namespace std::chrono_literals;

namespace {

// Every user of a test comes from 127.0.0.1: PtokaX would hold our login back for 10 s
// after the holder's short session from the same address and nick ended.
constexpr const char* ShortReconnectWait = "MinReConnTime=1";

class PtokaXNickTest : public PtokaXSessionTest
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startHub(ShortReconnectWait)); }

    bool onTheHubAs(const std::function<bool(const std::string&)>& nickIs)
    {
        return m_loop.waitUntil([&] {
            HubConnection* session = m_client->getHubConnection();
            return session && session->isAdmitted() && nickIs(m_client->getNick());
        }, 60s);
    }
};

// Another user is on the hub as "tester": after a few refusals we log in under a random
// stand-in for this session only, and once the holder leaves we are back as "tester".
// conf.xml keeps "tester" throughout.
TEST_F(PtokaXNickTest, aNickHeldByAnotherSessionIsKeptAndTakenBackOnceFree)
{
    auto holder = std::make_unique<LoopbackPeer>(m_hub->port());
    ASSERT_TRUE(validateRawUser(*holder, "tester"));
    holder->send("$Version 1,0091|$GetNickList|$MyINFO $ALL tester <x V:1,M:P,H:1/0/0,S:1>$ $100\x01$$0$|");
    ASSERT_TRUE(m_loop.waitUntil([&] { return m_hub->count("tester", "MyINFO") == 1; }, 30s)) << m_hub->commandLog();

    HubClient::Timing timing;
    timing.afterClose = {0, 200000};
    timing.afterNickRefused = {0, 500000};
    timing.afterNickFree = {0, 200000};
    // Only the hub's word brings the nick back here.
    timing.standInRetry = {3600, 0};
    ASSERT_NO_FATAL_FAILURE(startClient(timing));
    ASSERT_TRUE(onTheHubAs([](const std::string& nick) { return !nick.empty() && nick != "tester"; }))
        << m_hub->commandLog();
    const std::string standIn = m_client->getNick();
    EXPECT_EQ(m_hub->count(standIn, "CONNECTED"), 1u) << m_hub->commandLog();
    const std::string conf = m_box.readFile("conf.xml");
    EXPECT_NE(conf.find(">tester</Nick>"), std::string::npos) << conf;

    holder.reset();
    ASSERT_TRUE(onTheHubAs([](const std::string& nick) { return nick == "tester"; })) << m_hub->commandLog();
    EXPECT_EQ(m_hub->count("tester", "CONNECTED"), 2u) << m_hub->commandLog();
    EXPECT_EQ(m_box.readFile("conf.xml"), conf);
    EXPECT_TRUE(m_client->send("<tester> back|"));
}

} // namespace

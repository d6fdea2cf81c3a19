// Our $MyINFOs against PtokaX's own flood rule for them. By default PtokaX kicks a user who
// sends more than 30 in 900 s; here the rule (3 in 3 s) and our spacing (2 s, 32 s by
// default) are scaled down so that a run of many share changes fits a few seconds.
// bench/myinfo-flood-bench.py runs the real spacing for 20 minutes.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackSocket.h"
#include "PtokaXSessionTest.h"
#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "netcore/ClientManager.h"

using namespace std::chrono_literals;

namespace {

// The rule of 30 in 900 s, scaled to 3 in 3 s; the looser one of 6 in 60 s stays off, as
// at full scale it never binds before this one does.
constexpr const char* ScaledRule = "MyINFOMessages2=3 MyINFOTime2=3 MyINFOAction=0";

class PtokaXFloodRuleTest : public PtokaXSessionTest
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startHub(ScaledRule)); }
};

// The rule is live: a user who sends a fourth $MyINFO within 3 s is thrown out.
TEST_F(PtokaXFloodRuleTest, theScaledRuleKicksAFlooder)
{
    LoopbackPeer flooder(m_hub->port());
    ASSERT_TRUE(validateRawUser(flooder, "flooder"));
    flooder.send("$Version 1,0091|$GetNickList|");
    for (int share = 1; share <= 5; ++share)
        flooder.send("$MyINFO $ALL flooder <x V:1,M:P,H:1/0/0,S:1>$ $100\x01$$" + std::to_string(share) + "$|");
    EXPECT_TRUE(m_loop.waitUntil([&] {
        flooder.collect();
        return flooder.isClosed();
    }, 10s)) << flooder.received();
    EXPECT_NE(flooder.received().find("flood with MyINFO"), std::string::npos) << flooder.received();
}

// A share that changes four times a second for 10 s: each change reaches the hub in the
// next free slot, and the hub never counts more than its rule allows.
TEST_F(PtokaXFloodRuleTest, shareChangesStayWithinTheMyINFORule)
{
    HubClient::Timing timing;
    timing.firstMyINFO = {0, 10000};
    timing.myINFOInterval = {0, 300000};
    // Wider than the rule needs (3 in 3 s), so that a hub reading late on a loaded
    // machine never finds four of ours within its whole-second window.
    timing.myINFOSpacing = {2, 0};
    ASSERT_NO_FATAL_FAILURE(startClient(timing));
    ASSERT_TRUE(m_loop.waitUntil([&] { return m_hub->count("tester", "MyINFO") == 1; }, 30s)) << m_hub->commandLog();
    HubConnection* session = m_client->getHubConnection();

    int64_t share = 1000;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        m_client->setShareSize(share += 1000);
        m_loop.pumpFor(250ms);
    }
    // Every change went out spaced, the last one too; we are still there.
    ASSERT_TRUE(m_loop.waitUntil([&] {
        return m_hub->commandLog().find("$" + std::to_string(share) + "$|") != std::string::npos;
    }, 5s)) << m_hub->commandLog();
    EXPECT_GE(m_hub->count("tester", "MyINFO"), 5u);
    EXPECT_EQ(m_client->getHubConnection(), session);
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(m_hub->count("tester", "DISCONNECTED"), 0u) << m_hub->commandLog();
}

} // namespace

// Our nick against PtokaX while another live session holds it, on a hub whose script
// refuses every nick, with the nick registered under a password we lack, and through a
// redirect. The pause before a refused nick is tried again (10 s) and the reconnect
// delays are scaled down.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "LoopbackSocket.h"
#include "PtokaXSessionTest.h"
#include "Settings.h"
#include "clients/hub/HubConnection.h"

using namespace std::chrono_literals;

namespace {

// Every user of a test comes from 127.0.0.1: PtokaX would hold our login back for 10 s
// after the holder's short session from the same address and nick ended.
constexpr const char* ShortReconnectWait = "MinReConnTime=1";

using Scripts = std::vector<std::pair<std::string, std::string>>;

class PtokaXNickTest : public PtokaXSessionTest
{
protected:
    // The hub with these Lua scripts (name, text) beside its command log.
    void startHubWith(const Scripts& scripts)
    {
        writeScripts(m_box.path() + "/hub", scripts);
        ASSERT_NO_FATAL_FAILURE(startHub(ShortReconnectWait));
    }
    static void writeScripts(const std::string& hubFolder, const Scripts& scripts)
    {
        File::ensureDirectory(hubFolder + "/scripts/");
        for (const auto& [name, text] : scripts)
            std::ofstream(hubFolder + "/scripts/" + name) << text;
    }
    // The nick of each login the hub saw, in order.
    static std::vector<std::string> loginNicks(const interop::PtokaXHub& hub)
    {
        std::vector<std::string> nicks;
        std::istringstream log(hub.commandLog());
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string time, nick, ip, hook;
            if (fields >> time >> nick >> ip >> hook && hook == "ValidateNick")
                nicks.push_back(nick);
        }
        return nicks;
    }
    // Pauses of 200 ms, doubling after a refused stand-in without a limit.
    static HubClient::Timing quickNickTiming()
    {
        HubClient::Timing timing;
        timing.afterClose = timing.afterNickRefused = {0, 200000};
        timing.longestNickRefusedPause = {3600, 0};
        return timing;
    }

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
    ASSERT_NO_FATAL_FAILURE(startHubWith({}));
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

namespace {

// A hub that refuses every nick: the user's nick three times, then one stand-in, which
// the hub refuses too; from then on the two take turns, each refused login waiting twice
// as long as the one before. conf.xml keeps the user's nick.
TEST_F(PtokaXNickTest, aHubThatRefusesEveryNickSeesOneStandInAndLoginsThatBackOff)
{
    ASSERT_NO_FATAL_FAILURE(
        startHubWith({{"refuse.lua", interop::readFile(QUARN_SOURCE_DIR "/tests/interop/ptokax/refuse-every-nick.lua")}}));
    ASSERT_NO_FATAL_FAILURE(startClient(quickNickTiming()));
    // Pauses of 0.2 s thrice, then 0.4, 0.8 and 1.6 s; 3.2 s after the seventh.
    ASSERT_TRUE(m_loop.waitUntil([&] { return loginNicks(*m_hub).size() >= 7; }, 60s)) << m_hub->commandLog();
    const std::string conf = m_box.readFile("conf.xml");
    m_loop.pumpFor(1s);
    const std::vector<std::string> nicks = loginNicks(*m_hub);
    ASSERT_EQ(nicks.size(), 7u) << m_hub->commandLog();
    const std::string& standIn = nicks[3];
    EXPECT_NE(standIn, "tester");
    EXPECT_EQ(nicks, (std::vector<std::string> {"tester", "tester", "tester", standIn, "tester", standIn, "tester"}));
    EXPECT_EQ(m_hub->count(standIn, "CONNECTED") + m_hub->count("tester", "CONNECTED"), 0u);
    EXPECT_NE(conf.find(">tester</Nick>"), std::string::npos) << conf;
    EXPECT_EQ(m_box.readFile("conf.xml"), conf);
}

// The user's nick is registered on the hub under a password we lack: one try, then the
// session is on the hub under a stand-in, and stays so (the user list lacks the nick);
// conf.xml keeps the user's nick.
TEST_F(PtokaXNickTest, aRegisteredNickLeavesTheSessionOnTheHubUnderAStandIn)
{
    ASSERT_NO_FATAL_FAILURE(startHubWith({{"register.lua", R"(
function OnStartup()
  RegMan.AddReg("tester", "unknown to the client", 3)
end
)"}}));
    ASSERT_NO_FATAL_FAILURE(startClient(quickNickTiming()));
    ASSERT_TRUE(onTheHubAs([](const std::string& nick) { return !nick.empty() && nick != "tester"; }))
        << m_hub->commandLog();
    const std::string standIn = m_client->getNick();
    const std::string conf = m_box.readFile("conf.xml");
    EXPECT_NE(conf.find(">tester</Nick>"), std::string::npos) << conf;
    // Long enough for the hub's user list, and for a try of the nick it would bring.
    m_loop.pumpFor(2s);
    EXPECT_EQ(loginNicks(*m_hub), (std::vector<std::string> {"tester", standIn})) << m_hub->commandLog();
    EXPECT_EQ(m_hub->count(standIn, "CONNECTED"), 1u) << m_hub->commandLog();
    EXPECT_EQ(m_hub->count(standIn, "DISCONNECTED"), 0u) << m_hub->commandLog();
    EXPECT_EQ(m_box.readFile("conf.xml"), conf);
}

// Hub A refuses the user's nick and redirects every user it takes in to hub B, which
// takes the nick: the session, under its stand-in when A redirects it, asks B for the
// user's nick first.
TEST_F(PtokaXNickTest, aRedirectToAHubThatTakesTheNickLeavesTheStandInBehind)
{
    std::unique_ptr<interop::PtokaXHub> other;
    ASSERT_TRUE(interop::startPtokaX(other, m_box.path() + "/other", ShortReconnectWait));
    ASSERT_NO_FATAL_FAILURE(startHubWith({{"redirect.lua", R"(
function ValidateNickArrival(user, data)
  if user.sNick == "tester" then
    Core.SendToUser(user, "$ValidateDenide tester|")
    Core.Disconnect(user)
    return true
  end
end
function UserConnected(user)
  Core.Redirect(user, "127.0.0.1:)" + std::to_string(other->port()) + R"(", "moved")
end
)"}}));
    ASSERT_NO_FATAL_FAILURE(startClient(quickNickTiming()));
    ASSERT_TRUE(onTheHubAs([](const std::string& nick) { return nick == "tester"; }))
        << m_hub->commandLog() << other->commandLog();
    EXPECT_EQ(m_client->getHubConnection()->getRemoteAddress().port, other->port());
    const std::vector<std::string> there = loginNicks(*m_hub);
    ASSERT_EQ(there.size(), 4u) << m_hub->commandLog();
    EXPECT_EQ(m_hub->count(there[3], "CONNECTED"), 1u) << m_hub->commandLog();
    EXPECT_EQ(loginNicks(*other), std::vector<std::string> {"tester"}) << other->commandLog();
    const std::string conf = m_box.readFile("conf.xml");
    EXPECT_NE(conf.find(">tester</Nick>"), std::string::npos) << conf;
    other->stop();
}

} // namespace

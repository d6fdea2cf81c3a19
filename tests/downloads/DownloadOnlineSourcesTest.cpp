#include "downloads/DownloadOnlineSources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace
{
TTHValue tth(char last)
{
    return TTHValue(std::string(38, 'D') + last);
}

// A peer connection as the sources see it: a nick and a speed.
struct FakeConnection
{
    std::string nick;
    uint64_t speed = 0;
    bool released = false;
};

DCConnection* asConnection(FakeConnection& fake)
{
    return reinterpret_cast<DCConnection*>(&fake);
}

// The sources only carry connection pointers around; nick and speed come from the fake.
class TestSources : public DownloadOnlineSources
{
protected:
    std::string getNick(DCConnection* connection) const override
    {
        return reinterpret_cast<FakeConnection*>(connection)->nick;
    }
    uint64_t getSpeed(DCConnection* connection) const override
    {
        return reinterpret_cast<FakeConnection*>(connection)->speed;
    }
    void release(DCConnection* connection) override
    {
        reinterpret_cast<FakeConnection*>(connection)->released = true;
    }
};
} // namespace

class DownloadOnlineSourcesTest : public ::testing::Test
{
protected:
    TestSources sources;
    FakeConnection slow {"slow", 10};
    FakeConnection mid {"mid", 500};
    FakeConnection fast {"fast", 9000};
};

TEST_F(DownloadOnlineSourcesTest, idleConnectionsAreOfferedFastestFirst)
{
    for (FakeConnection* c : {&slow, &mid, &fast})
        sources.addSource(tth('A'), c->nick);
    // Registered in an order that is neither fastest nor slowest first.
    sources.addConnection(asConnection(mid));
    sources.addConnection(asConnection(slow));
    sources.addConnection(asConnection(fast));

    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(fast));
    sources.setBusy(asConnection(fast));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(mid));
    sources.setBusy(asConnection(mid));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(slow));
    EXPECT_EQ(sources.getBusyCount(), 2u);

    // A finished chunk changes the speed; the connection re-enters in its new place.
    fast.speed = 1;
    sources.setIdle(asConnection(fast));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(slow));
    sources.setBusy(asConnection(slow));
    sources.setBusy(asConnection(fast));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), nullptr);
    EXPECT_EQ(sources.getBusyCount(), 3u);
}

TEST_F(DownloadOnlineSourcesTest, aConnectionServesEveryDownloadOfItsNick)
{
    sources.addSource(tth('A'), "fast");
    sources.addSource(tth('B'), "fast");
    sources.addConnection(asConnection(fast));
    EXPECT_TRUE(sources.isOnline("fast"));
    EXPECT_TRUE(sources.isIdle("fast"));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(fast));
    EXPECT_EQ(sources.getIdleConnection(tth('B')), asConnection(fast));

    sources.setBusy(asConnection(fast));
    EXPECT_FALSE(sources.isIdle("fast"));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), nullptr);
    EXPECT_EQ(sources.getIdleConnection(tth('B')), nullptr);

    // A nick that becomes a source later brings its idle connection along, once.
    sources.setIdle(asConnection(fast));
    sources.addSource(tth('C'), "fast");
    sources.addSource(tth('C'), "fast");
    EXPECT_EQ(sources.getIdleConnection(tth('C')), asConnection(fast));
    sources.setBusy(asConnection(fast));
    EXPECT_EQ(sources.getIdleConnection(tth('C')), nullptr);
}

TEST_F(DownloadOnlineSourcesTest, removingTheLastDownloadOfANickUnregistersItsConnection)
{
    sources.addSource(tth('A'), "fast");
    sources.addSource(tth('B'), "fast");
    sources.addSource(tth('A'), "slow");
    sources.addConnection(asConnection(fast));
    sources.addConnection(asConnection(slow));

    sources.removeDownload(tth('A'));
    EXPECT_TRUE(sources.isOnline("fast"));   // still a source of B
    EXPECT_FALSE(fast.released);
    EXPECT_FALSE(sources.isOnline("slow"));
    // Left open, the peer's one connection for us would refuse every new one.
    EXPECT_TRUE(slow.released);
    EXPECT_EQ(sources.getIdleConnection(tth('A')), nullptr);
    EXPECT_EQ(sources.getIdleConnection(tth('B')), asConnection(fast));

    // A new download of the same TTH offers only its own sources.
    sources.addSource(tth('A'), "mid");
    EXPECT_EQ(sources.getIdleConnection(tth('A')), nullptr);

    sources.removeUser("fast");
    EXPECT_FALSE(sources.isOnline("fast"));
    EXPECT_EQ(sources.getIdleConnection(tth('B')), nullptr);
    EXPECT_EQ(sources.getBusyCount(), 0u);
}

TEST_F(DownloadOnlineSourcesTest, aBusyConnectionLeavesWithoutBecomingIdle)
{
    sources.addSource(tth('A'), "mid");
    sources.addConnection(asConnection(mid));
    sources.setBusy(asConnection(mid));
    EXPECT_EQ(sources.getBusyCount(), 1u);
    sources.removeConnection(asConnection(mid));
    EXPECT_FALSE(sources.isOnline("mid"));
    EXPECT_EQ(sources.getConnection("mid"), nullptr);
    EXPECT_EQ(sources.getBusyCount(), 0u);
    EXPECT_EQ(sources.getIdleConnection(tth('A')), nullptr);
    // The nick may register a new connection afterwards.
    sources.addConnection(asConnection(mid));
    EXPECT_EQ(sources.getIdleConnection(tth('A')), asConnection(mid));
}

// The peers a download shows: its sources with a connection, between chunks too.
TEST_F(DownloadOnlineSourcesTest, onlineCountHoldsConnectedSourcesIdleOrBusy)
{
    sources.addSource(tth('A'), "slow");
    sources.addSource(tth('A'), "mid");
    sources.addSource(tth('B'), "fast");
    EXPECT_EQ(sources.getOnlineCount(tth('A')), 0u);
    sources.addConnection(asConnection(mid));
    sources.addConnection(asConnection(fast));
    EXPECT_EQ(sources.getOnlineCount(tth('A')), 1u);
    sources.setBusy(asConnection(mid));
    EXPECT_EQ(sources.getOnlineCount(tth('A')), 1u);
    sources.setIdle(asConnection(mid));
    EXPECT_EQ(sources.getOnlineCount(tth('A')), 1u);
    EXPECT_EQ(sources.getOnlineCount(tth('B')), 1u);
    sources.removeConnection(asConnection(mid));
    EXPECT_EQ(sources.getOnlineCount(tth('A')), 0u);
    EXPECT_EQ(sources.getOnlineCount(tth('C')), 0u);
}

/*
 * Checks how the ClientManager singleton registers clients by name. Adding a client starts it and
 * hands it the manager and the fixture's poller, while a taken or empty name is refused without
 * starting. Removal stops and closes only a client that is itself registered. SetUp gives the
 * instance the poller, and TearDown detaches it and destroys the instance, so no registration
 * carries over between tests.
 */
#include <gtest/gtest.h>

#include "Poller.h"
#include "netcore/ClientManager.h"
#include "../netcore/NetTestKit.h"

using namespace nettest;

namespace
{
class ClientManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { m_manager = ClientManager::getInstance(); m_manager->setPoller(&m_poller); }
    void TearDown() override
    {
        m_manager->setPoller(nullptr);
        ClientManager::destroyInstance();
    }

    Poller m_poller;
    ClientManager* m_manager = nullptr;
};
} // namespace

TEST_F(ClientManagerTest, registersHandsTheLoopAndStarts)
{
    TestClient hub("HubClient");
    EXPECT_TRUE(m_manager->addClient(&hub));
    EXPECT_EQ(hub.starts, 1);
    EXPECT_EQ(hub.getManager(), m_manager);
    EXPECT_EQ(hub.getPoller(), &m_poller);
    EXPECT_EQ(m_manager->getClient("HubClient"), &hub);
    EXPECT_EQ(m_manager->getClient("DCClient"), nullptr);
    // The client lives on this test's stack and is gone before TearDown, so it is unregistered
    // here.
    EXPECT_TRUE(m_manager->removeClient(&hub));
}

TEST_F(ClientManagerTest, secondClientWithATakenNameIsNeitherRegisteredNorStarted)
{
    TestClient first("HubClient"), second("HubClient");
    m_manager->addClient(&first);
    EXPECT_FALSE(m_manager->addClient(&second));
    EXPECT_EQ(second.starts, 0);
    EXPECT_EQ(second.getManager(), nullptr);
    EXPECT_EQ(m_manager->getClient("HubClient"), &first);

    // Removing the impostor leaves the registered client alone.
    EXPECT_FALSE(m_manager->removeClient(&second));
    // Removal matches the registered pointer, not the name, so the same-named impostor is neither
    // stopped nor removed.
    EXPECT_EQ(second.stops, 0);
    EXPECT_EQ(m_manager->getClient("HubClient"), &first);
    EXPECT_TRUE(m_manager->removeClient(&first));
    EXPECT_EQ(first.stops, 1);
    EXPECT_EQ(m_manager->getClient("HubClient"), nullptr);
}

TEST_F(ClientManagerTest, removingAClientThatIsNotRegisteredDoesNotStopIt)
{
    TestClient stranger("UDPClient");
    EXPECT_FALSE(m_manager->removeClient(&stranger));
    EXPECT_FALSE(m_manager->removeClient(nullptr));
    EXPECT_EQ(stranger.stops, 0);
}

TEST_F(ClientManagerTest, clientWithoutANameIsRefused)
{
    TestClient nameless("");
    EXPECT_FALSE(m_manager->addClient(&nameless));
    EXPECT_EQ(nameless.starts, 0);
    EXPECT_EQ(m_manager->size(), 0u);
}

TEST_F(ClientManagerTest, removalClosesWhatTheClientStillHolds)
{
    TestClient dc("DCClient");
    m_manager->addClient(&dc);
    // Port 0 lets the kernel pick a free port, which listenerPort reads back for the peer.
    evconnlistener* listener = m_poller.listenTCP(Loopback, 0, &dc);
    ASSERT_NE(listener, nullptr);
    Peer peer(listenerPort(listener));
    // Pump the loop until the accepted socket reaches the client as its one connection.
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return dc.connectionCount() == 1; }));

    EXPECT_TRUE(m_manager->removeClient(&dc));
    EXPECT_EQ(dc.stops, 1);
    EXPECT_EQ(dc.connectionCount(), 0u);
    EXPECT_TRUE(dc.listeners().empty());
    // Removal closes both the accepted connection and the listener, recording exactly one close
    // with this reason.
    EXPECT_EQ(dc.closeReasons, (std::vector<std::string> {"Client stopped"}));
    EXPECT_FALSE(peer.drain());   // the peer sees the end of the stream
}

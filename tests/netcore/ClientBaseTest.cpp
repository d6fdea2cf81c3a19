// Connection bookkeeping of a client, and an engine-style restart in one process.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "netcore/ClientManager.h"
#include "../netcore/NetTestKit.h"

using namespace nettest;

namespace
{
// Each test gets a TestClient on its own Poller, plus a loopback TCP listener on port 0 so the
// system picks a free port; the tests' Peers connect to that port.
class ClientBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_client.setPoller(&m_poller);
        m_listener = m_poller.listenTCP(Loopback, 0, &m_client);
        ASSERT_NE(m_listener, nullptr);
    }

    // Counts the client's records before pumping and waits for one more, then returns the newest
    // connection. If the wait times out, the EXPECT only marks the failure, and the pointer
    // returned is whatever last held before.
    TestConnection* acceptOne(Peer&)
    {
        const size_t before = m_client.records.size();
        EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_client.records.size() > before; }));
        return m_client.last;
    }

    Poller m_poller;
    TestClient m_client;
    evconnlistener* m_listener = nullptr;
};

// A client like the engine's: a TCP listener and a UDP endpoint on fixed ports.
class ServerClient : public TestClient
{
public:
    ServerClient(uint16_t tcp, uint16_t udp) : TestClient("DCClient"), m_tcp(tcp), m_udp(udp) {}
    // Binds to the ports given at construction. With 0 the system chooses, which is how the
    // restart test's first round learns the ports it reuses later.
    void start() override
    {
        listener = getPoller()->listenTCP(Loopback, m_tcp, this);
        udpSocket = getPoller()->bindUDP(Loopback, m_udp, this);
    }
    void stop() override {}
    // Each UDP read event gets its own UdpEndpoint, allocated here and handed back to the caller.
    Socket* createUDPConnection(event* readEvent) override { return new UdpEndpoint(readEvent); }

    evconnlistener* listener = nullptr;
    int udpSocket = -1;

private:
    // A UDP buffered socket whose timeout does nothing.
    class UdpEndpoint : public UDPBufferedSocket
    {
    public:
        using UDPBufferedSocket::UDPBufferedSocket;
        void onTimeout() override {}
    };

    uint16_t m_tcp;
    uint16_t m_udp;
};
} // namespace

TEST_F(ClientBaseTest, filesConnectionsBySocketAndFindsThemByBufferevent)
{
    Peer peer(listenerPort(m_listener));
    TestConnection* connection = acceptOne(peer);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(m_client.getConnection(connection->getSocket()), connection);
    EXPECT_EQ(m_client.getTCPConnection(connection->getBufferEvent()), connection);
    // A descriptor the client never filed, such as -5, must yield nullptr rather than a
    // connection.
    EXPECT_EQ(m_client.getConnection(-5), nullptr);
    m_client.closeAll();
}

TEST_F(ClientBaseTest, disconnectReleasesAtOnceEvenWithQueuedOutput)
{
    Peer peer(listenerPort(m_listener));
    TestConnection* connection = acceptOne(peer);
    ASSERT_NE(connection, nullptr);
    Record& record = *m_client.records.back();
    // 8 MiB is sent so that output is still queued when disconnect runs.
    const std::string big(8 * 1024 * 1024, 'q');
    connection->send(big.data(), static_cast<int>(big.size()));
    ASSERT_GT(connection->getOutputLength(), 0u);

    // The connection leaves the count and is marked released within the call, but the object is
    // freed on a later poller pass. The peer therefore receives less than was queued.
    m_client.disconnect(connection);
    EXPECT_EQ(m_client.connectionCount(), 0u);
    EXPECT_TRUE(connection->isReleased());
    EXPECT_FALSE(record.destroyed);   // deleted on a later pass, not inside the call
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
    EXPECT_LT(peer.received.size(), big.size());
}

TEST_F(ClientBaseTest, handleWritableReleasesAClosedConnectionOnlyOnceItsOutputDrained)
{
    Peer peer(listenerPort(m_listener));
    TestConnection* connection = acceptOne(peer);
    ASSERT_NE(connection, nullptr);
    // Five pump passes cannot flush 32 MiB while the peer reads nothing, so the closed connection
    // must still be counted until the peer drains it.
    const std::string big(32 * 1024 * 1024, 'w');   // beyond what loopback buffers absorb
    connection->send(big.data(), static_cast<int>(big.size()));
    connection->close("Finished");
    for (int i = 0; i < 5; ++i)
        pump(m_poller);
    EXPECT_EQ(m_client.connectionCount(), 1u);   // the peer has not read yet
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
    EXPECT_EQ(peer.received.size(), big.size());
    // The close reason is recorded exactly once, only after every byte has reached the peer.
    EXPECT_EQ(m_client.closeReasons, (std::vector<std::string> {"Finished"}));
}

TEST_F(ClientBaseTest, closingTwiceFreesOnce)
{
    Peer peer(listenerPort(m_listener));
    TestConnection* connection = acceptOne(peer);
    ASSERT_NE(connection, nullptr);
    m_client.disconnect(connection);
    // Closing a connection that disconnect already released must not free it a second time.
    m_client.closeConnection(connection);   // already buried: ignored
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return m_client.records.back()->destroyed; }));
}

TEST_F(ClientBaseTest, destroyingAClientClosesEverythingItHolds)
{
    // The inner scope destroys the peer and the poller before the descriptors are counted again.
    const int before = openFdCount();
    {
        Poller poller;
        auto client = std::make_unique<TestClient>();
        client->setPoller(&poller);
        evconnlistener* listener = poller.listenTCP(Loopback, 0, client.get());
        ASSERT_NE(listener, nullptr);
        Peer peer(listenerPort(listener));
        ASSERT_TRUE(pumpUntil(poller, [&] { return client->connectionCount() == 1; }));
        // An outgoing attempt not yet reported as connected (the loop has not run).
        ASSERT_TRUE(client->connect("127.0.0.1", listenerPort(listener)));
        // Destroying the client must close both the accepted socket and the outgoing attempt still
        // pending.
        client.reset();
        EXPECT_FALSE(peer.drain());
    }
    EXPECT_EQ(openFdCount(), before);
}

// Three rounds, each building the poller, manager binding and client anew. Rounds 1 and 2 bind the
// exact ports round 0 got, so any descriptor left open would make those binds fail or the count
// differ.
TEST(ClientRestartTest, restartInOneProcessRebindsTheSamePortsAndLeaksNoDescriptors)
{
    uint16_t tcpPort = 0, udpPort = 0;
    const int baseline = openFdCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto poller = std::make_unique<Poller>();
        ClientManager* manager = ClientManager::getInstance();
        manager->setPoller(poller.get());
        auto client = std::make_unique<ServerClient>(tcpPort, udpPort);
        ASSERT_TRUE(manager->addClient(client.get()));
        ASSERT_NE(client->listener, nullptr);
        ASSERT_GE(client->udpSocket, 0);
        if (round == 0) {
            tcpPort = listenerPort(client->listener);
            udpPort = localPort(client->udpSocket);
        }
        EXPECT_EQ(listenerPort(client->listener), tcpPort);
        EXPECT_EQ(localPort(client->udpSocket), udpPort);

        // Connections in both directions, with unread data and a closing one.
        Peer incoming(tcpPort);
        ASSERT_TRUE(pumpUntil(*poller, [&] { return client->connectionCount() == 2; }));
        ASSERT_TRUE(client->connect("127.0.0.1", tcpPort));
        // The count goes from 2 to 4 because connecting to the client's own listener adds both
        // ends.
        ASSERT_TRUE(pumpUntil(*poller, [&] { return client->connectionCount() == 4; }));
        incoming.send("$Half");
        client->last->close("Closing");

        // Teardown runs in dependency order: remove from the manager, then destroy the client,
        // then the poller, then detach it. The peer closes before counting so its socket is
        // excluded.
        manager->removeClient(client.get());
        client.reset();
        poller.reset();
        manager->setPoller(nullptr);
        incoming.closeNow();
        EXPECT_EQ(openFdCount(), baseline);
    }
    // The manager singleton is destroyed after the last round.
    ClientManager::destroyInstance();
}

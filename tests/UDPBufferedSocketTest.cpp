// Datagram endpoints on real loopback sockets.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "netcore/NetTestKit.h"

using namespace nettest;

namespace
{
// Collects the bytes of every command its parser hands back, taking data up to the consumed count.
class TestUdpConnection : public UDPBufferedSocket
{
public:
    TestUdpConnection(event* readEvent, IParser* parser, std::vector<std::string>& seen)
        : UDPBufferedSocket(readEvent), m_seen(seen)
    {
        setParser(parser);
    }
    void onTimeout() override {}
    void onCommand(IParser::ParsedCommandBase* command) override
    {
        m_seen.emplace_back(command->data, command->consumed);
    }

private:
    std::vector<std::string>& m_seen;
};

class UdpClient : public ClientBase
{
public:
    UdpClient() : ClientBase("UDPClient") {}
    void start() override {}
    void stop() override {}
    Socket* createUDPConnection(event* readEvent) override
    {
        // With refuse set, no connection object is made, which the bind test uses to see that the
        // socket was closed.
        return refuse ? nullptr : new TestUdpConnection(readEvent, &parser, seen);
    }
    using ClientBase::eraseConnection;

    bool refuse = false;
    PipeParser parser;
    std::vector<std::string> seen;
};

class Sender
{
public:
    Sender() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { ::close(m_fd); }
    // Sends one datagram to the loopback port. The result of sendto is not checked, so a failed
    // send only shows up as a missed expectation.
    void sendTo(uint16_t port, const std::string& data)
    {
        const sockaddr_in to = loopback(port);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

class UDPBufferedSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_client.setPoller(&m_poller);
        // Port 0 lets the system choose a free port, which is read back just after.
        m_fd = m_poller.bindUDP(Loopback, 0, &m_client);
        ASSERT_GE(m_fd, 0);
        m_port = localPort(m_fd);
    }
    void TearDown() override { m_client.closeAll(); }

    Poller m_poller;
    UdpClient m_client;
    int m_fd = -1;
    uint16_t m_port = 0;
    Sender m_sender;
};
} // namespace

TEST_F(UDPBufferedSocketTest, dispatchesEveryWholeCommandOfADatagramAndDropsAnUnfinishedRest)
{
    m_sender.sendTo(m_port, "$SR a|$SR b|");
    m_sender.sendTo(m_port, "$SR c|$SR unfinished");
    m_sender.sendTo(m_port, "$PC d|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return m_client.seen.size() == 4; }));
    EXPECT_EQ(m_client.seen, (std::vector<std::string> {"$SR a|", "$SR b|", "$SR c|", "$PC d|"}));
    // Every received byte counts, dropped ones too: 12 + 20 + 6 are the sizes of the three
    // datagrams, and the unfinished rest of the second is not joined to the third.
    EXPECT_EQ(m_client.getConnection(m_fd)->getReceivedTotal(), 12u + 20u + 6u);
}

TEST_F(UDPBufferedSocketTest, sendToReachesTheGivenAddress)
{
    Sender receiver;
    const sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(receiver.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    auto* connection = dynamic_cast<UDPBufferedSocket*>(m_client.getConnection(m_fd));
    ASSERT_NE(connection, nullptr);
    // sendTo returns the number of bytes sent, which is 6 for this command.
    EXPECT_EQ(connection->sendTo("$SR x|", Loopback, localPort(receiver.fd())), 6);
    char buffer[64];
    ASSERT_EQ(::recv(receiver.fd(), buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(std::string(buffer, 6), "$SR x|");
    EXPECT_EQ(connection->getSentTotal(), 6u);
    EXPECT_EQ(connection->getLocalAddress(), IpAddress(Loopback, m_port));
}

TEST_F(UDPBufferedSocketTest, datagramForASocketWithoutConnectionObjectIsDropped)
{
    Socket* connection = m_client.getConnection(m_fd);
    m_client.eraseConnection(m_fd);   // the read event stays, with nobody behind it
    m_sender.sendTo(m_port, "$SR lost|");
    // This starts nonzero so the loop keeps pumping the poller until FIONREAD shows that the
    // queued datagram was read and the socket is empty.
    int waiting = 1;
    ASSERT_TRUE(pumpUntil(m_poller, [&] {
        ioctl(m_fd, FIONREAD, &waiting);
        return waiting == 0;
    }));
    EXPECT_TRUE(m_client.seen.empty());
    // The erased connection no longer belongs to the client, so the test releases it from the
    // poller and deletes it itself.
    m_poller.freeUDPConnection(dynamic_cast<UDPBufferedSocket*>(connection));
    delete connection;
}

TEST(UDPBindTest, socketNobodyTakesIsNotKeptOpen)
{
    Poller poller;
    UdpClient client;
    client.setPoller(&poller);
    client.refuse = true;
    // Comparing open descriptors before and after shows that the refused socket was closed.
    const int before = openFdCount();
    EXPECT_EQ(poller.bindUDP(Loopback, 0, &client), -1);
    EXPECT_EQ(openFdCount(), before);
}

TEST(UDPBindTest, closingTheEndpointFreesItsPort)
{
    Poller poller;
    UdpClient client;
    client.setPoller(&poller);
    const int fd = poller.bindUDP(Loopback, 0, &client);
    ASSERT_GE(fd, 0);
    const uint16_t port = localPort(fd);
    // While the first endpoint holds the port, a second bind to it fails.
    EXPECT_EQ(poller.bindUDP(Loopback, port, &client), -1);   // taken
    client.closeUDPConnection(client.getConnection(fd));
    // After closing, the same port can be bound again.
    const int again = poller.bindUDP(Loopback, port, &client);
    EXPECT_GE(again, 0);
    client.closeAll();
}

// Framing and closing of stream connections over real loopback sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "netcore/NetTestKit.h"

using namespace nettest;

namespace
{
class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The client gets its poller and parser first because listenTCP hands it every connection
        // it accepts; port 0 lets the system pick a free port, which port() reads back.
        m_client.setPoller(&m_poller);
        m_client.parser = &m_parser;
        m_listener = m_poller.listenTCP(Loopback, 0, &m_client);
        ASSERT_NE(m_listener, nullptr);
    }

    // Closes whatever connections a test left open.
    void TearDown() override { m_client.closeAll(); }

    // A peer and the connection object it produced.
    TestConnection* accept(Peer& peer)
    {
        (void)peer;
        // Waits until the client has recorded one more connection than before and returns the
        // newest one; the peer object itself is not used, only the fact that its connect reached
        // the listener.
        const size_t before = m_client.records.size();
        EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_client.records.size() > before; }));
        return m_client.last;
    }

    std::vector<std::string> names(const Record& record) const
    {
        // Command names in dispatch order, so whole sequences can be compared.
        std::vector<std::string> result;
        for (const auto& command : record.commands)
            result.push_back(command.name);
        return result;
    }

    uint16_t port() const { return listenerPort(m_listener); }

    Poller m_poller;
    PipeParser m_parser;
    TestClient m_client;
    evconnlistener* m_listener = nullptr;
};
} // namespace

TEST_F(SocketTest, dispatchesCommandSplitOverTwoSegmentsOnTheSecond)
{
    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);
    Record& record = *m_client.records.back();

    // 17 bytes: the first command ends at its '|', and the 7 bytes after it stay buffered as
    // unfinished input.
    peer.send("$Lock abc|$Key pa");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.commands.size() == 1; }));
    EXPECT_EQ(record.commands[0].text, "$Lock abc|");
    EXPECT_EQ(connection->getInputLength(), 7u);   // "$Key pa" waits

    // The 3 new bytes complete the waiting command, so it is dispatched with text from both
    // segments; 17 + 3 = 20 bytes received in total.
    peer.send("rt|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.commands.size() == 2; }));
    EXPECT_EQ(record.commands[1].name, "Key");
    EXPECT_EQ(record.commands[1].text, "$Key part|");
    EXPECT_EQ(connection->getInputLength(), 0u);
    EXPECT_EQ(connection->getReceivedTotal(), 20u);
}

TEST_F(SocketTest, dispatchesSeveralCommandsOfOneSegmentInOrderWithinOneNotification)
{
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    // Three complete commands in one send; the last has no '$' and is still named C.
    peer.send("$A 1|$B 2|C|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.commands.size() == 3; }));
    EXPECT_EQ(names(record), (std::vector<std::string> {"A", "B", "C"}));
    // The first and last command carry the same notification, so one read dispatched all three.
    EXPECT_EQ(record.commands[0].notification, record.commands[2].notification);
}

TEST_F(SocketTest, movesLargeInputInBlocksAndLosesNothing)
{
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    std::string data;
    // 5000 commands of 7 to 10 bytes each, 48,890 bytes in all.
    for (int i = 0; i < 5000; ++i)
        data += "$Cmd " + std::to_string(i) + "|";
    peer.send(data);
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.commands.size() == 5000; }));
    EXPECT_EQ(record.commands[4999].text, "$Cmd 4999|");
    // No notification moved more than one block.
    EXPECT_GE(record.reads, static_cast<int>(data.size() / TCPBufferedSocket::ReadBlock));
}

TEST_F(SocketTest, routesCommandsWithoutHandlerAndCommandBaseToOnCommand)
{
    int handled = 0;
    // Handlers are registered from onCreate, before the connection reads anything, so they apply
    // from the first command on.
    m_client.onCreate = [&](TestConnection& c) {
        c.setHandler("Mine", [&](IParser::ParsedCommandBase* command) { handled += command->name == "Mine"; });
        c.setHandler("Member", &TestConnection::onMember);
        c.setHandler("Quiet", Socket::Handler());   // registered no-op
    };
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    // Mine goes to the lambda twice, Quiet to its empty handler and Member to the member function;
    // only Other and the bare CommandBase reach onCommand and so the record.
    peer.send("$Mine|$Quiet|$Other|CommandBase|$Member x|$Mine|");
    // The second Mine is the last command, so once handled reaches 2, every earlier command has
    // been routed.
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return handled == 2; }));
    EXPECT_EQ(names(record), (std::vector<std::string> {"Other", "CommandBase"}));
    EXPECT_EQ(m_client.last->members, (std::vector<std::string> {"$Member x|"}));
}

TEST_F(SocketTest, closesWhenUnfinishedInputPassesTheCap)
{
    // The cap applies to input still unparsed after dispatch: the 4 bytes of $Ok| are consumed,
    // and the 101 x's left over exceed 100.
    m_client.onCreate = [](TestConnection& c) { c.setMaxInput(100); };
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    peer.send("$Ok|" + std::string(101, 'x'));
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return !m_client.closeReasons.empty(); }));
    EXPECT_EQ(m_client.closeReasons[0], "Input buffer overflow");
    // The complete command ahead of the excess is still dispatched before the close.
    EXPECT_EQ(names(record), (std::vector<std::string> {"Ok"}));
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
}

TEST_F(SocketTest, keepsInputUpToTheCap)
{
    m_client.onCreate = [](TestConnection& c) { c.setMaxInput(100); };
    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);

    // Exactly 100 unfinished bytes equal the cap and are kept; the '|' that follows completes a
    // 101-byte command, which dispatches without a close.
    peer.send(std::string(100, 'x'));
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return connection->getInputLength() == 100; }));
    peer.send("|");
    Record& record = *m_client.records.back();
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.commands.size() == 1; }));
    EXPECT_TRUE(m_client.closeReasons.empty());
}

TEST_F(SocketTest, closedConnectionSendsAllQueuedOutputBeforeItIsFreed)
{
    // A 3 MiB reply is queued ahead of the close, and the peer must still get all of it plus tail:
    // 3,145,732 bytes.
    const std::string reply(3 * 1024 * 1024, 'r');
    m_client.onCreate = [&](TestConnection& c) {
        c.actions["Get"] = [&](TestConnection& self) {
            self.send(reply.data(), static_cast<int>(reply.size()));
            self.close("Done");
            self.send("tail", 4);   // sending after close is still flushed
        };
    };
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    peer.send("$Get|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
    EXPECT_EQ(peer.received.size(), reply.size() + 4);
    EXPECT_EQ(peer.received.substr(reply.size()), "tail");
    // Only one close reason is reported, even though a send follows the close.
    EXPECT_EQ(m_client.closeReasons, (std::vector<std::string> {"Done"}));
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
    EXPECT_EQ(m_client.connectionCount(), 0u);
}

TEST_F(SocketTest, closeWithEmptyOutputCompletesOnALaterPass)
{
    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);
    // With nothing queued to send, the close still waits for the poller to run before the client
    // learns its reason.
    connection->close("Bye");
    EXPECT_TRUE(m_client.closeReasons.empty());   // not inside close()
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return !m_client.closeReasons.empty(); }));
    EXPECT_EQ(m_client.closeReasons[0], "Bye");
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
}

TEST_F(SocketTest, handlerThatClosesStillSeesTheRestOfTheBufferedCommands)
{
    m_client.onCreate = [](TestConnection& c) {
        c.actions["Close"] = [](TestConnection& self) { self.close("Handler closed"); };
    };
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    // B arrived in the same read as Close, so it is still dispatched after the handler closes, and
    // only one close reason is reported.
    peer.send("$A|$Close|$B|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
    EXPECT_EQ(names(record), (std::vector<std::string> {"A", "Close", "B"}));
    EXPECT_EQ(m_client.closeReasons, (std::vector<std::string> {"Handler closed"}));
}

TEST_F(SocketTest, handlerThatDisconnectsItsConnectionIsNotUsedAfterFree)
{
    m_client.onCreate = [&](TestConnection& c) {
        // disconnect frees the connection from inside its own handler, so dispatch must stop
        // there: B stays undispatched and the reason is Disconnect.
        c.actions["Quit"] = [&](TestConnection& self) { m_client.disconnect(&self); };
    };
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();

    peer.send("$A|$Quit|$B|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
    // The connection was gone after Quit: nothing more is read from it.
    EXPECT_EQ(names(record), (std::vector<std::string> {"A", "Quit"}));
    EXPECT_EQ(m_client.closeReasons, (std::vector<std::string> {"Disconnect"}));
    EXPECT_EQ(m_client.connectionCount(), 0u);
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return !peer.drain(); }));
}

TEST_F(SocketTest, throwingHandlerDropsOnlyItsConnection)
{
    m_client.onCreate = [](TestConnection& c) {
        // The exception leaves the handler; the first peer's connection is dropped, while the
        // second keeps dispatching and the client still holds one connection.
        c.actions["Boom"] = [](TestConnection&) { throw std::runtime_error("bad command"); };
    };
    Peer first(port());
    ASSERT_NE(accept(first), nullptr);
    Record& firstRecord = *m_client.records.back();
    Peer second(port());
    ASSERT_NE(accept(second), nullptr);
    Record& secondRecord = *m_client.records.back();

    first.send("$Boom|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return firstRecord.destroyed; }));
    second.send("$Still|");
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return secondRecord.commands.size() == 1; }));
    EXPECT_EQ(m_client.connectionCount(), 1u);
}

TEST_F(SocketTest, peerClosingReleasesTheConnectionAtOnce)
{
    Peer peer(port());
    ASSERT_NE(accept(peer), nullptr);
    Record& record = *m_client.records.back();
    // closeNow shuts the peer's socket, and the server side reports Closed by peer.
    peer.closeNow();
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.destroyed; }));
    EXPECT_EQ(m_client.closeReasons, (std::vector<std::string> {"Closed by peer"}));
}

TEST_F(SocketTest, writingToAPeerThatIsGoneDoesNotRaiseSigpipe)
{
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    // SIGPIPE must already be ignored before any socket is written.
    EXPECT_EQ(action.sa_handler, SIG_IGN);

    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);
    Record& record = *m_client.records.back();
    // Reset instead of FIN, so the next writes fail with EPIPE/ECONNRESET.
    linger hard {1, 0};
    setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer.closeNow();
    const std::string chunk(65536, 'z');
    // Keeps writing 64 KiB chunks until a failed write tears the connection down; checking
    // destroyed and last first keeps send from being called on a freed connection. A SIGPIPE would
    // end the process rather than the test.
    ASSERT_TRUE(pumpUntil(m_poller, [&] {
        if (!record.destroyed && m_client.last == connection)
            connection->send(chunk.data(), static_cast<int>(chunk.size()));
        return record.destroyed;
    }));
}

TEST(SocketParserTest, brokenParserClosesTheConnectionInsteadOfLooping)
{
    struct Case
    {
        uint32_t consumed;
        const char* what;
    };
    // A parser that consumes 0 bytes would loop forever on the same input, and 1000 exceeds the 3
    // bytes received; both must close with Parser error.
    const Case cases[] = {{0, "consumes nothing"}, {1000, "consumes more than it had"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own poller, client and listener, so one case's closed connection
        // cannot affect the next.
        Poller poller;
        FixedParser parser(c.consumed);
        TestClient client;
        client.setPoller(&poller);
        client.parser = &parser;
        evconnlistener* listener = poller.listenTCP(Loopback, 0, &client);
        ASSERT_NE(listener, nullptr);
        Peer peer(listenerPort(listener));
        ASSERT_TRUE(pumpUntil(poller, [&] { return client.last != nullptr; }));
        Record& record = *client.records.back();

        peer.send("abc");
        ASSERT_TRUE(pumpUntil(poller, [&] { return record.destroyed; }));
        EXPECT_TRUE(record.commands.empty());
        EXPECT_EQ(client.closeReasons, (std::vector<std::string> {"Parser error"}));
        client.closeAll();
    }
}

TEST_F(SocketTest, secondTimeoutReplacesTheFirst)
{
    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);
    Record& record = *m_client.records.back();

    // The second call replaces the hour-long timer with a 1 ms one; exactly one timeout shows the
    // first timer was not left pending.
    connection->setTimeout(static_cast<time_t>(3600));
    connection->setTimeout(timeval {0, 1000});
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return record.timeouts == 1; }));
    // A timeout that has fired no longer counts as set.
    EXPECT_FALSE(connection->hasTimeout());
    // Only one was pending: the loop has no timer left from this connection.
    connection->setTimeout(static_cast<time_t>(3600));
    connection->cancelTimeout();
    EXPECT_FALSE(connection->hasTimeout());
    // Twenty passes with the cancelled hour-long timer must fire nothing more.
    for (int i = 0; i < 20; ++i)
        pump(m_poller);
    EXPECT_EQ(record.timeouts, 1);
}

// Small commands go out at once: neither side of a connection waits for the other's
// delayed acknowledgement before sending (Nagle off on accepted and outgoing sockets).
TEST_F(SocketTest, acceptedAndOutgoingConnectionsSendWithoutDelay)
{
    std::vector<TestConnection*> made;
    m_client.onCreate = [&](TestConnection& connection) { made.push_back(&connection); };
    Peer peer(port());   // accepted
    // connectTCP makes two connections through the same client, the outgoing one and the end the
    // listener accepts, so there are three with the peer's.
    ASSERT_NE(m_poller.connectTCP(Loopback, port(), "", &m_client), nullptr);   // outgoing, and its accepted end
    ASSERT_TRUE(pumpUntil(m_poller, [&] { return made.size() == 3; }));
    pump(m_poller);
    for (TestConnection* connection : made) {
        int value = 0;
        socklen_t length = sizeof value;
        // TCP_NODELAY reads nonzero when Nagle's algorithm is off; the failure message names the
        // connection by its remote address.
        ASSERT_EQ(getsockopt(connection->getSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        EXPECT_NE(value, 0) << connection->getRemoteAddress().toString(true);
    }
}

TEST_F(SocketTest, connectionKnowsBothAddressesAndItsClient)
{
    Peer peer(port());
    TestConnection* connection = accept(peer);
    ASSERT_NE(connection, nullptr);
    // The server end's local address is the listener's, and its remote address is the peer
    // socket's own local port on loopback.
    EXPECT_EQ(connection->getLocalAddress(), IpAddress(Loopback, port()));
    EXPECT_EQ(connection->getRemoteAddress(), IpAddress(Loopback, localPort(peer.fd())));
    EXPECT_EQ(connection->getClient(), &m_client);
    EXPECT_EQ(connection->getPoller(), &m_poller);
    EXPECT_GT(connection->getCreationTime().tv_sec, 0);
    EXPECT_EQ(m_client.records.back()->connected, 1);
}

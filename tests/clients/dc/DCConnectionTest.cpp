#include "clients/dc/DCConnection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "Base32.h"
#include "Text.h"
#include "clients/dc/DCCommands.h"

#include "DCTestKit.h"
#include "DescriptorLimit.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "Settings.h"
#include "WaitFor.h"
#include "Path.h"
#include "ProcessMemory.h"
#include "Sandbox.h"
#include "Sanitizers.h"
#include "clients/dc/DCClient.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

using namespace std::chrono_literals;

namespace {

// The key of "EXTENDEDPROTOCOL_peer", computed outside this code base.
const std::string PeerLockKey = "u\xd1\xc0\x11\xb0\xa0\x10\x10" "A \xd1\xb1\xb1\xc0\xc0" "01\xf2Q/%DCN000%/q";
const std::string PeerOpening = "$MyNick bob|$Lock EXTENDEDPROTOCOL_peer Pk=peer|";
const std::string Tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string OtherTth = "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Another client at the end of a plain socket, driven byte by byte by the test.
class ScriptedPeer : public LoopbackPeer
{
public:
    using LoopbackPeer::LoopbackPeer;
    void send(const std::string& bytes) { ASSERT_EQ(LoopbackPeer::send(bytes), ssize_t(bytes.size())); }
    // False: the peer stops reading what we send.
    bool reading = true;
};

// The fake share and download side, but the engine's own upload manager and real files:
// the fake's startUpload would accept any number of uploads on one connection.
class RealUploadsMediator : public FakePeerMediator
{
public:
    explicit RealUploadsMediator(const Sandbox& box) : m_box(box) {}

    void addUploadConnection(DCConnection& connection) override
    {
        FakePeerMediator::addUploadConnection(connection);
        UploadManager::getInstance()->addConnection(&connection);
    }
    _VirtualFileHandle* openSharedFile(const TTHValue& tth) override
    {
        const int64_t size = shared.at(tth.toBase32());
        const std::string path = m_box.writeFile("share/" + tth.toBase32(), content(size));
        return VirtualFileManager::getInstance()->openFile(tth, uint64_t(size), Path(path, Path::File), true);
    }
    void closeHandle(_VirtualFileHandle* handle) override { VirtualFileManager::getInstance()->closeHandle(handle); }
    bool startUpload(DCConnection& connection, _VirtualFileHandle* handle, int64_t start, int64_t length) override
    {
        return UploadManager::getInstance()->startUpload(&connection, handle, uint64_t(start), uint64_t(length),
                                                         false) != nullptr;
    }
    static std::string content(int64_t size)
    {
        std::string bytes;
        for (int64_t i = 0; i < size; ++i)
            bytes += char('a' + i % 26);
        return bytes;
    }

private:
    const Sandbox& m_box;
};

class DCConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings* settings = Settings::getInstance();
        settings->set(Settings::StrSetting::BindAddress, "127.0.0.1");
        settings->set(Settings::IntSetting::EnableSendFilelist, 1);
        ASSERT_TRUE(m_poller.initPriorities(5));
        m_client.setPoller(&m_poller);
        m_client.setMediator(&m_mediator);
        m_client.setRequestTimeout({0, 200000});
        ASSERT_TRUE(m_client.listen(0));
        m_pump.afterTurn = [this] {
            for (auto& peer : m_peers) {
                if (peer->reading)
                    peer->collect();
            }
        };
    }

    void pump() { m_pump.pump(); }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return m_pump.waitUntil(done, deadline);
    }
    void pumpFor(std::chrono::milliseconds span) { m_pump.pumpFor(span); }

    // The peers of earlier cases hang up (one nick may hold only a few connections).
    void dropPeers()
    {
        m_peers.clear();
        EXPECT_TRUE(waitUntil([&] { return m_client.connectionCount() == 0; }));
    }
    ScriptedPeer& connectPeer()
    {
        const size_t before = m_client.connectionCount() + m_client.closed.size();
        m_peers.push_back(std::make_unique<ScriptedPeer>(m_client.getPort(), nextAddress()));
        EXPECT_TRUE(waitUntil([&] { return m_client.connectionCount() + m_client.closed.size() > before; }));
        return *m_peers.back();
    }
    // Each peer comes from a loopback address of its own, as peers on a hub do (one
    // address holds only a few connections).
    uint32_t nextAddress() { return 0x7F010000 + ++m_addresses; }
    // Our end of the peer's connection.
    DCConnection* connection(const ScriptedPeer& peer)
    {
        for (const auto& entry : m_client.connections()) {
            auto* c = dynamic_cast<DCConnection*>(entry.second);
            if (c && c->getRemoteAddress() == IpAddress(peer.localAddress(), peer.localPort()))
                return c;
        }
        return nullptr;
    }
    bool closedWith(const std::string& record)
    {
        return waitUntil([&] {
            for (const std::string& c : m_client.closed) {
                if (c == record)
                    return true;
            }
            return false;
        });
    }
    std::string lastClose() const { return m_client.closed.empty() ? std::string() : m_client.closed.back(); }

    // Our answer to the peer's $Lock: features, direction with our number, key.
    std::string lockAnswer(const ScriptedPeer& peer, const char* direction)
    {
        return "$Supports XmlBZList ADCGet TTHF |$Direction " + std::string(direction) + " " +
               std::to_string(connection(peer)->getOwnNumber()) + "|$Key " + PeerLockKey + "|";
    }
    std::string opening() const { return "$MyNick " + m_mediator.nick + "|$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|"; }

    // A peer that has finished the handshake wanting to download: we serve it.
    // (The client's mediator must be `mediator`.)
    ScriptedPeer& uploadingTo() { return uploadingTo(m_mediator); }
    ScriptedPeer& uploadingTo(FakePeerMediator& mediator)
    {
        mediator.uploadConnection = nullptr;
        ScriptedPeer& peer = connectPeer();
        peer.send(PeerOpening);
        EXPECT_TRUE(waitUntil([&] { return peer.received().find("$Key ") != std::string::npos; }));
        peer.send("$Direction Download 100|$Key x|");
        EXPECT_TRUE(waitUntil([&] { return mediator.uploadConnection != nullptr; }));
        m_mark = peer.received().size();
        return peer;
    }
    // Another peer, under a nick of its own, that has finished the handshake wanting to
    // download (one nick may hold only a few connections).
    ScriptedPeer& uploadingToNick(const std::string& nick)
    {
        const size_t before = m_mediator.events.size();
        ScriptedPeer& peer = connectPeer();
        peer.send("$MyNick " + nick + "|$Lock EXTENDEDPROTOCOL_peer Pk=peer|$Direction Download 100|$Key x|");
        // Our side of the handshake ends with our $Key: whatever the peer reads after it is
        // the answer to what it asks next.
        EXPECT_TRUE(waitUntil([&] {
            const auto& events = m_mediator.events;
            return std::find(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), "upload " + nick) != events.end()
                   && peer.received().find("$Key ") != std::string::npos;
        }));
        return peer;
    }
    // A peer that has finished the handshake offering to upload: we fetch a chunk.
    ScriptedPeer& downloadingFrom(FakeChunk& chunk)
    {
        m_mediator.sources.insert("bob");
        m_mediator.downloads.insert(chunk.tth);
        m_mediator.nextChunk = &chunk;
        m_mediator.sourceConnection = nullptr;
        ScriptedPeer& peer = connectPeer();
        peer.send(PeerOpening);
        EXPECT_TRUE(waitUntil([&] { return peer.received().find("$Key ") != std::string::npos; }));
        m_mark = peer.received().size();
        peer.send("$Direction Upload 100|$Key x|");
        EXPECT_TRUE(waitUntil([&] { return m_mediator.sourceConnection != nullptr; }));
        return peer;
    }
    std::string since(const ScriptedPeer& peer) const { return peer.received().substr(m_mark); }
    // Each of the connections has been measured taking its output below the floor.
    bool allBelowFloor(const std::vector<const DCConnection*>& ours, const timeval& window)
    {
        return waitUntil([&] {
            for (const DCConnection* our : ours) {
                if (!our->isDeliveringBelow(Poller::getTime(), DCClient::SlowOutputFloor, window))
                    return false;
            }
            return true;
        });
    }
    // A real source gets in in place of the one connection `dropped` names, and its chunk
    // comes in whole.
    // Fills the client with readers "reader0".. that asked for a 4 MiB list and take none
    // of it; our connections with them.
    std::vector<const DCConnection*> fillWithStalledReaders()
    {
        m_mediator.fileListBz2 = std::string(4 << 20, 'x');
        std::vector<const DCConnection*> ours;
        for (size_t i = 0; i < m_client.connectionLimit(); ++i) {
            ScriptedPeer& reader = uploadingToNick("reader" + std::to_string(i));
            reader.reading = false;
            // The kernel takes little of the list: most of it stays queued with us.
            const int small = 4096;
            setsockopt(connection(reader)->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            reader.send("$ADCGET file files.xml.bz2 0 -1|");
            EXPECT_TRUE(waitUntil([&] { return connection(reader) && connection(reader)->getOutputLength() > 0; }));
            ours.push_back(connection(reader));
        }
        return ours;
    }
    void expectSourceGetsIn(const std::string& dropped)
    {
        FakeChunk chunk {Tth, 0, 3, "", false};
        ScriptedPeer& source = downloadingFrom(chunk);
        source.send("$ADCSND file TTH/" + Tth + " 0 3|abc");
        EXPECT_TRUE(waitUntil([&] { return chunk.written == "abc"; }));
        EXPECT_EQ(m_client.closed, std::vector<std::string>({dropped}));
        EXPECT_FALSE(source.isClosed());
    }

    Poller m_poller;
    LoopPump m_pump {m_poller, {0, 2000}};
    FakePeerMediator m_mediator;
    RecordingClient m_client;
    std::vector<std::unique_ptr<ScriptedPeer>> m_peers;
    size_t m_mark = 0;
    uint32_t m_addresses = 0;
};

TEST_F(DCConnectionTest, handshakeWithTheExactBytes)
{
    ScriptedPeer& peer = connectPeer();
    // Nick and lock go out before the peer said anything.
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() >= opening().size(); }));
    EXPECT_EQ(peer.received(), "$MyNick alice|$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|");
    DCConnection* c = connection(peer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getState(), DCConnection::WaitingMyNick);
    EXPECT_LT(c->getOwnNumber(), 32767u);

    peer.send(PeerOpening);
    const std::string expected = opening() + lockAnswer(peer, "Upload");
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() >= expected.size(); }));
    EXPECT_EQ(peer.received(), expected);
    EXPECT_EQ(c->getRemoteNick(), "bob");
    EXPECT_EQ(c->getState(), DCConnection::WaitingDirection);

    peer.send("$Supports MiniSlots XmlBZList ADCGet TTHL TTHF |$Direction Download 31000|$Key whatever|");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("upload bob"); }));
    EXPECT_EQ(c->getState(), DCConnection::WaitingKey);
    EXPECT_EQ(c->getRemoteDirection(), DCConnection::Download);
    EXPECT_EQ(c->getRemoteNumber(), 31000);
    EXPECT_EQ(c->getRole(), DCConnection::Role::Uploading);

    // A second $Key registers nothing again.
    peer.send("$Key again|");
    pumpFor(30ms);
    EXPECT_EQ(m_mediator.events, std::vector<std::string>({"upload bob"}));
    EXPECT_FALSE(c->isClosed());
}

// Sources are known by UTF-8 nicks; a peer names itself in the hub's code page.
TEST_F(DCConnectionTest, peerNickInTheHubsCodePageMatchesItsSource)
{
    const std::string nick = "J\xc3\xb6rg";   // "Jörg"
    const std::string wire = Text::fromUtf8(nick, DCCommands::HubCharset);
    ASSERT_NE(wire, nick);
    m_mediator.sources.insert(nick);
    ScriptedPeer& peer = connectPeer();
    peer.send("$MyNick " + wire + "|$Lock EXTENDEDPROTOCOL_peer Pk=peer|");
    ASSERT_TRUE(waitUntil([&] { return peer.received().find("$Key ") != std::string::npos; }));
    EXPECT_EQ(connection(peer)->getRemoteNick(), nick);
    EXPECT_EQ(connection(peer)->getOwnDirection(), DCConnection::Download);
}

// Who downloads, from both directions and the two random numbers.
TEST_F(DCConnectionTest, directionDecisionTable)
{
    struct Case
    {
        bool weWant;           // the peer is a source of ours: we want to download
        const char* theirWord;
        int numberOffset;      // their number = ours + offset
        bool negative;         // their number is -1 instead (unsigned: larger than ours)
        const char* outcome;   // "upload bob", "source bob" or the close reason
    };
    const Case cases[] = {
        {false, "Download", 0, false, "upload bob"},
        {true, "Upload", 0, false, "source bob"},
        {true, "Download", -1, false, "source bob"},   // our number is greater
        {true, "Download", 1, false, "upload bob"},    // our number is smaller
        {true, "Download", 0, true, "upload bob"},
        {true, "Download", 0, false, "Both want to download but random numbers are equal"},
        {false, "Upload", 0, false, "Both want to upload"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.theirWord) + " " + std::to_string(k.numberOffset) + " " + k.outcome);
        m_mediator.events.clear();
        m_mediator.sources.clear();
        if (k.weWant)
            m_mediator.sources.insert("bob");
        // Numbers 0 and 32766 have no neighbour on one side, and the table needs both:
        // a connection that drew one is dropped and the number drawn again.
        const auto atEdge = [](const DCConnection* c) { return c->getOwnNumber() == 0 || c->getOwnNumber() == 32766; };
        ScriptedPeer* drawn = nullptr;
        DCConnection* c = nullptr;
        for (int draw = 0; draw < 10 && (c == nullptr || atEdge(c)); ++draw) {
            dropPeers();
            drawn = &connectPeer();
            c = connection(*drawn);
            ASSERT_NE(c, nullptr);
        }
        ASSERT_FALSE(atEdge(c));
        ScriptedPeer& peer = *drawn;
        peer.send(PeerOpening);
        ASSERT_TRUE(waitUntil([&] { return peer.received().find("$Key ") != std::string::npos; }));
        EXPECT_NE(peer.received().find(k.weWant ? "$Direction Download " : "$Direction Upload "), std::string::npos);
        const int64_t theirs = k.negative ? -1 : int64_t(c->getOwnNumber()) + k.numberOffset;
        peer.send("$Direction " + std::string(k.theirWord) + " " + std::to_string(theirs) + "|$Key x|");
        const std::string outcome = k.outcome;
        if (outcome == "upload bob" || outcome == "source bob") {
            ASSERT_TRUE(waitUntil([&] { return m_mediator.happened(outcome); }));
            EXPECT_EQ(m_mediator.events.size(), 1u);
            EXPECT_FALSE(c->isClosed());
        } else {
            EXPECT_TRUE(closedWith("bob: " + outcome)) << lastClose();
            EXPECT_TRUE(m_mediator.events.empty());
            EXPECT_TRUE(waitUntil([&] { return peer.isClosed(); }));
        }
        m_mediator.sourceConnection = nullptr;
        m_mediator.uploadConnection = nullptr;
    }
}

// Commands out of order close with their reasons; what follows a close in the same
// segment changes neither the state nor the reason.
TEST_F(DCConnectionTest, outOfOrderAndEndingCommandsClose)
{
    const struct
    {
        std::string bytes;
        std::string closed;
    } cases[] = {
        {"$Lock EXTENDEDPROTOCOL_peer Pk=peer|$MyNick bob|$Direction Upload 1|", ": Not wait Lock command"},
        {"$MyNick bob|$MyNick bob|", "bob: Not wait MyNick command"},
        {"$MyNick bob|$Direction Upload 1|", "bob: Not wait Direction command"},
        {"$MyNick bob|$Key abc|", "bob: Not wait Key command"},
        {"$MyNick bob|$Lock a Pk=b|$Key abc|", "bob: Not wait Key command"},
        {"$MyNick bob|$ADCGET file files.xml.bz2 0 -1|", "bob: Not wait ADCGET command"},
        {"$MyNick bob|$Error Go away|", "bob: Go away"},
        {"$MaxedOut|", ": MaxedOut"},
        {"$MyNick bob|$To: alice From: bob $<bob> hi there|", "bob: $To: alice From: bob $<bob> hi there|"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes);
        ScriptedPeer& peer = connectPeer();
        peer.send(k.bytes);
        EXPECT_TRUE(closedWith(k.closed)) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return peer.isClosed(); }));
    }
    EXPECT_TRUE(m_mediator.events.empty());
}

// The port checker's probe reaches the port checker and the connection stays open.
TEST_F(DCConnectionTest, portCheckProbeIsReportedAndKeepsTheConnection)
{
    ScriptedPeer& peer = connectPeer();
    const std::string token = "0123456789abcdef0123456789abcdef0123";
    peer.send("$PC " + token + "|");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.probes.size() == 1; }));
    EXPECT_EQ(m_mediator.probes[0], token);
    pumpFor(20ms);
    EXPECT_TRUE(m_client.closed.empty());
    EXPECT_EQ(connection(peer)->getState(), DCConnection::WaitingMyNick);
}

// Our own two ends on loopback: alice wants bob's file, bob serves it.
TEST_F(DCConnectionTest, twoOwnConnectionsSettleRolesAndMoveAChunk)
{
    FakePeerMediator bobSide;
    bobSide.nick = "bob";
    bobSide.shared[Tth] = 1000;
    DCClient bob;
    bob.setPoller(&m_poller);
    bob.setMediator(&bobSide);

    FakeChunk chunk {Tth, 100, 50, "0123456789", false};
    m_mediator.sources.insert("bob");
    m_mediator.downloads.insert(Tth);
    m_mediator.nextChunk = &chunk;
    ASSERT_TRUE(bob.connect("127.0.0.1", m_client.getPort()));

    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("source bob") && bobSide.happened("upload alice"); }));
    DCConnection* ours = m_mediator.sourceConnection;
    DCConnection* theirs = bobSide.uploadConnection;
    EXPECT_EQ(ours->getRole(), DCConnection::Role::Downloading);
    EXPECT_EQ(theirs->getRole(), DCConnection::Role::Uploading);
    EXPECT_EQ(ours->getRemoteNick(), "bob");
    EXPECT_EQ(theirs->getRemoteNick(), "alice");

    // Our $ADCGET asks for the 40 bytes not yet written; bob starts the upload and
    // answers $ADCSND, which switches us to raw data.
    ASSERT_TRUE(waitUntil([&] { return bobSide.uploads.size() == 1; }));
    EXPECT_EQ(bobSide.uploads[0].start, 110);
    EXPECT_EQ(bobSide.uploads[0].length, 40);
    ASSERT_TRUE(waitUntil([&] { return ours->isReadingData(); }));
    EXPECT_TRUE(ours->hasTimeout());
    const std::string data(40, 'd');
    theirs->send(data.data(), int(data.size()));
    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("complete"); }));
    EXPECT_EQ(chunk.written, "0123456789" + data);
    EXPECT_FALSE(ours->isReadingData());
    EXPECT_FALSE(ours->hasTimeout());
    EXPECT_EQ(ours->getCurrentChunk(), nullptr);
    EXPECT_EQ(bobSide.openHandles, 0);
    bob.closeAll();
}

// $ADCSND and its data in one segment, and data split over segments; after the chunk
// the input is commands again.
TEST_F(DCConnectionTest, adcsndFramingSwitchesToDataAndBack)
{
    FakeChunk chunk {Tth, 100, 50, "0123456789", false};
    ScriptedPeer& peer = downloadingFrom(chunk);
    ASSERT_TRUE(waitUntil([&] { return peer.received().size() > m_mark; }));
    EXPECT_EQ(since(peer), "$ADCGET file TTH/" + Tth + " 110 40|");
    DCConnection* c = m_mediator.sourceConnection;

    peer.send("$ADCSND file TTH/" + Tth + " 110 40|$MyNick looks|like|commands");
    ASSERT_TRUE(waitUntil([&] { return chunk.written.size() == 37; }));
    EXPECT_EQ(chunk.written, "0123456789$MyNick looks|like|commands");
    EXPECT_TRUE(c->isReadingData());
    peer.send("0123456789abc");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("complete"); }));
    EXPECT_EQ(chunk.written.size(), 50u);
    EXPECT_FALSE(c->isReadingData());
    EXPECT_FALSE(c->hasTimeout());
    EXPECT_GT(c->getSpeed(), 0u);

    peer.send("$MaxedOut|");
    EXPECT_TRUE(closedWith("bob: MaxedOut")) << lastClose();
    EXPECT_FALSE(m_mediator.happened("abort"));
}

TEST_F(DCConnectionTest, badAnswersToAChunkRequestGiveTheChunkBack)
{
    const struct
    {
        std::string answer;
        bool refuse;
        std::string closed;
    } cases[] = {
        {"$ADCSND file TTH/" + OtherTth + " 110 40|", false, "bob: Unknown ADCSND"},
        {"$ADCSND file TTH/" + Tth + " 110 40|0123", true, "bob: Wrong data"},
        {"$ADCSND file TTH/" + Tth + " 110 40|" + std::string(41, 'x'), false, "bob: Wrong data"},
        // We asked for 110 and 40 bytes.
        {"$ADCSND file TTH/" + Tth + " 0 40|" + std::string(40, 'x'), false, "bob: ADCSND range differs from the request"},
        {"$ADCSND file TTH/" + Tth + " 111 39|" + std::string(39, 'x'), false, "bob: ADCSND range differs from the request"},
        {"$ADCSND file TTH/" + Tth + " 110 20|" + std::string(20, 'x'), false, "bob: ADCSND range differs from the request"},
        {"$ADCSND file TTH/" + Tth + " 110 -1|", false, "bob: ADCSND range differs from the request"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.closed);
        m_mediator.events.clear();
        FakeChunk chunk {Tth, 100, 50, "0123456789", k.refuse};
        ScriptedPeer& peer = downloadingFrom(chunk);
        peer.send(k.answer);
        EXPECT_TRUE(closedWith(k.closed)) << lastClose();
        EXPECT_TRUE(m_mediator.happened("abort"));
        EXPECT_EQ(chunk.written, "0123456789");
        m_mediator.sourceConnection = nullptr;
        m_client.closed.clear();
    }

    // A queued download whose chunk is not the one in flight.
    m_mediator.events.clear();
    m_mediator.downloads.insert(OtherTth);
    FakeChunk chunk {Tth, 0, 10, "", false};
    ScriptedPeer& peer = downloadingFrom(chunk);
    peer.send("$ADCSND file TTH/" + OtherTth + " 0 10|");
    EXPECT_TRUE(closedWith("bob: Wrong ADCSND")) << lastClose();
    EXPECT_TRUE(m_mediator.happened("abort"));
}

// No answer within the request time-out: closed, and the chunk goes back when the
// connection is freed.
TEST_F(DCConnectionTest, unansweredRequestTimesOut)
{
    FakeChunk chunk {Tth, 0, 10, "", false};
    downloadingFrom(chunk);
    DCConnection* c = m_mediator.sourceConnection;
    EXPECT_EQ(c->getCurrentChunk(), asChunk(&chunk));
    EXPECT_TRUE(closedWith("bob: Timeout")) << lastClose();
    EXPECT_EQ(m_mediator.events, std::vector<std::string>({"source bob", "remove bob", "abort"}));
}

// Once $ADCSND came, only silence counts: a peer that trickles the chunk far slower
// than the data time-out keeps the connection; one that then stops is closed after it.
TEST_F(DCConnectionTest, slowDataKeepsTheConnectionAndSilenceEndsIt)
{
    m_client.setDataTimeout({2, 0});
    FakeChunk chunk {Tth, 0, 100, "", false};
    ScriptedPeer& peer = downloadingFrom(chunk);
    peer.send("$ADCSND file TTH/" + Tth + " 0 100|0123456789");
    ASSERT_TRUE(waitUntil([&] { return chunk.written.size() == 10; }));
    // Sixteen more pieces, a tenth of the time-out apart: 1.6 times the time-out.
    for (size_t piece = 1; piece <= 16; ++piece) {
        pumpFor(200ms);
        peer.send("01234");
        ASSERT_TRUE(waitUntil([&] { return chunk.written.size() == 10 + piece * 5; }));
    }
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
    EXPECT_TRUE(closedWith("bob: Timeout")) << lastClose();
    EXPECT_EQ(chunk.written.size(), 100u - 10u);
    EXPECT_EQ(m_mediator.events, std::vector<std::string>({"source bob", "remove bob", "abort"}));
}

// The next chunk's size comes from a rate over at least a second of data: a chunk that
// came in one burst only lets the next one double.
TEST_F(DCConnectionTest, aBurstDoesNotSizeTheNextChunk)
{
    FakeChunk first {Tth, 0, 1000, "", false};
    ScriptedPeer& peer = downloadingFrom(first);
    DCConnection* c = m_mediator.sourceConnection;
    EXPECT_EQ(c->getRequestFloor(), 0u);
    peer.send("$ADCSND file TTH/" + Tth + " 0 1000|" + std::string(1000, 'x'));
    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("complete"); }));
    EXPECT_EQ(c->getRequestFloor(), 2000u);

    // 400 more bytes over more than a second: 1400 bytes of data in more than a second.
    FakeChunk second {Tth, 1000, 400, "", false};
    m_mediator.events.clear();
    c->requestChunk(asChunk(&second));
    peer.send("$ADCSND file TTH/" + Tth + " 1000 400|" + std::string(200, 'y'));
    ASSERT_TRUE(waitUntil([&] { return second.written.size() == 200; }));
    pumpFor(1100ms);
    peer.send(std::string(200, 'y'));
    ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("complete"); }));
    EXPECT_GT(c->getRequestFloor(), 0u);
    EXPECT_LT(c->getRequestFloor(), 1400u);
}

// What a downloading peer gets for each kind of $ADCGET.
TEST_F(DCConnectionTest, adcgetAnswers)
{
    m_mediator.fileList = "<FileListing/>";
    m_mediator.fileListBz2 = std::string("BZh9\0\x01", 6);
    m_mediator.shared[Tth] = 1000;
    m_mediator.shared[OtherTth] = 0;
    const std::string tth = "TTH/" + Tth;
    const struct
    {
        std::string request;
        std::string answer;       // what we send back
        std::string closed;       // empty: stays open
        int uploadsStarted;
    } cases[] = {
        {"files.xml.bz2 5 3", "$ADCSND file files.xml.bz2 0 6|" + m_mediator.fileListBz2, "", 0},
        {"files.xml 0 -1", "$ADCSND file files.xml 0 14|<FileListing/>", "", 0},
        {"TTH/" + OtherTth + " 0 -1", "$ADCSND file TTH/" + OtherTth + " 0 0|", "", 0},
        {"TTH/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2 0 -1", "$Error File Not Available|", "", 0},
        {"abc 0 -1", "$Error File Not Available|", "", 0},
        {tth + " 0 -1", "$ADCSND file " + tth + " 0 1000|", "", 1},
        {tth + " 0 0", "$ADCSND file " + tth + " 0 1000|", "", 1},
        {tth + " 990 10", "$ADCSND file " + tth + " 990 10|", "", 1},
        {tth + " 10 0", "", "bob: $Error Incorrect chunk size|", 0},
        {tth + " 990 11", "", "bob: $Error Incorrect chunk size|", 0},
        {tth + " 1000 1", "", "bob: $Error Incorrect start position for get file|", 0},
        {tth + " -1 1", "", "bob: $Error Incorrect start position for get file|", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        dropPeers();
        m_mediator.uploads.clear();
        m_mediator.uploadConnection = nullptr;
        m_client.closed.clear();
        ScriptedPeer& peer = uploadingTo();
        peer.send("$ADCGET file " + k.request + "|");
        if (!k.closed.empty()) {
            EXPECT_TRUE(closedWith(k.closed)) << lastClose();
            EXPECT_TRUE(waitUntil([&] { return peer.isClosed(); }));
        } else {
            EXPECT_TRUE(waitUntil([&] { return peer.received().size() >= m_mark + k.answer.size(); }));
            pumpFor(10ms);
        }
        EXPECT_EQ(since(peer), k.answer);
        EXPECT_EQ(int(m_mediator.uploads.size()), k.uploadsStarted);
        EXPECT_EQ(m_mediator.openHandles, 0);
    }
}

// Clients of the older protocol (microdc2) browse with $Get and $Send.
TEST_F(DCConnectionTest, olderGetServesTheFileListFromItsStartAndRefusesTheRest)
{
    m_mediator.fileListBz2 = "BZh9-list";
    ScriptedPeer& peer = uploadingTo();
    struct Case
    {
        std::string get;
        std::string answer;
        std::string data;   // after $Send; empty: none announced
    };
    const Case cases[] = {
        {"files.xml.bz2$1", "$FileLength 9|", "BZh9-list"},
        {"files.xml.bz2$5", "$FileLength 5|", "-list"},
        {"files.xml.bz2$10", "$Error File Not Available|", ""},
        {"share\\nothing.bin$1", "$Error File Not Available|", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.get);
        peer.send("$Get " + k.get + "|");
        EXPECT_TRUE(waitUntil([&] { return since(peer) == k.answer; })) << since(peer);
        m_mark = peer.received().size();
        if (k.data.empty())
            continue;
        peer.send("$Send|");
        EXPECT_TRUE(waitUntil([&] { return since(peer) == k.data; })) << since(peer);
        m_mark = peer.received().size();
    }
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
    // A $Send nothing announced is out of order.
    peer.send("$Send|");
    EXPECT_TRUE(closedWith("bob: Not wait Send command")) << lastClose();
}

// microdc2 downloads files with $Get too: by their path in our list, from a position
// counted from 1, the bytes going out through an upload slot on $Send.
TEST_F(DCConnectionTest, olderGetServesSharedFilesByPath)
{
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    m_mediator.shared[tth] = 1000;
    m_mediator.sharedPaths["films/clip.avi"] = tth;
    ScriptedPeer& peer = uploadingTo();
    struct Case
    {
        std::string get;
        std::string answer;
        bool slotsBusy;
        std::string afterSend;
        std::vector<std::pair<int64_t, int64_t>> uploads;   // started on $Send: start, length
    };
    const Case cases[] = {
        {"films\\clip.avi$1", "$FileLength 1000|", false, "", {{0, 1000}}},
        {"films\\clip.avi$401", "$FileLength 600|", false, "", {{400, 600}}},
        {"films\\clip.avi$1001", "$FileLength 0|", false, "", {}},
        {"films\\clip.avi$1", "$FileLength 1000|", true, "$MaxedOut|", {}},
        {"films\\clip.avi$1002", "$Error File Not Available|", false, "", {}},
        {"films\\clip.avi$0", "$Error File Not Available|", false, "", {}},
        {"films$1", "$Error File Not Available|", false, "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.get);
        m_mediator.uploads.clear();
        m_mediator.slotsBusy = k.slotsBusy;
        peer.send("$Get " + k.get + "|");
        EXPECT_TRUE(waitUntil([&] { return since(peer) == k.answer; })) << since(peer);
        m_mark = peer.received().size();
        if (k.answer.rfind("$FileLength", 0) != 0)
            continue;
        peer.send("$Send|");
        if (!k.afterSend.empty())
            EXPECT_TRUE(waitUntil([&] { return since(peer) == k.afterSend; })) << since(peer);
        else
            pumpFor(20ms);
        m_mark = peer.received().size();
        std::vector<std::pair<int64_t, int64_t>> started;
        for (const auto& upload : m_mediator.uploads)
            started.emplace_back(upload.start, upload.length);
        EXPECT_EQ(started, k.uploads);
        EXPECT_EQ(m_mediator.openHandles, 0);
    }
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
}

TEST_F(DCConnectionTest, adcgetRefusals)
{
    m_mediator.fileListBz2 = "BZh9";
    m_mediator.shared[Tth] = 1000;
    const std::string tth = "$ADCGET file TTH/" + Tth + " 0 1000|";

    {
        SCOPED_TRACE("every slot busy: no answer at all");
        m_mediator.slotsBusy = true;
        ScriptedPeer& peer = uploadingTo();
        peer.send(tth);
        pumpFor(50ms);
        EXPECT_EQ(since(peer), "");
        EXPECT_TRUE(m_client.closed.empty());
        EXPECT_EQ(m_mediator.openHandles, 0);
        m_mediator.slotsBusy = false;
    }
    dropPeers();
    {
        SCOPED_TRACE("file list sending turned off");
        Settings::getInstance()->set(Settings::IntSetting::EnableSendFilelist, 0);
        ScriptedPeer& peer = uploadingTo();
        peer.send("$ADCGET file files.xml.bz2 0 -1|");
        EXPECT_TRUE(waitUntil([&] { return since(peer) == "$Error File Not Available|"; })) << since(peer);
        Settings::getInstance()->set(Settings::IntSetting::EnableSendFilelist, 1);
    }
    dropPeers();
    {
        SCOPED_TRACE("uploads turned off");
        m_mediator.uploadEnabled = false;
        ScriptedPeer& peer = uploadingTo();
        peer.send(tth);
        EXPECT_TRUE(closedWith("bob: Upload functionality disabled")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return peer.isClosed(); }));
        EXPECT_EQ(since(peer), "$MaxedOut|");
        m_mediator.uploadEnabled = true;
    }
    {
        // ncdc asks for a tree level of every large file first; the root alone is one.
        SCOPED_TRACE("tree leaves, and kinds we do not serve: the connection goes on");
        ScriptedPeer& peer = uploadingTo();
        const size_t closedBefore = m_client.closed.size();
        const std::string unknown = std::string(38, 'A') + "Q";
        const std::pair<std::string, std::string> answers[] = {
            {"tthl TTH/" + Tth + " 0 -1", "$ADCSND tthl TTH/" + Tth + " 0 24|" + Base32::decode(Tth)},
            {"tthl TTH/" + unknown + " 0 -1", "$Error File Not Available|"},
            {"list / 0 -1", "$Error File Not Available|"},
        };
        for (const auto& [request, expected] : answers) {
            // C++17 lambdas cannot capture a structured binding (clang refuses it).
            const std::string& answer = expected;
            peer.send("$ADCGET " + request + "|");
            EXPECT_TRUE(waitUntil([&] { return since(peer) == answer; })) << request << ": " << since(peer);
            m_mark = peer.received().size();
        }
        peer.send(tth);
        EXPECT_TRUE(waitUntil([&] { return since(peer) == "$ADCSND file TTH/" + Tth + " 0 1000|"; })) << since(peer);
        EXPECT_EQ(m_client.closed.size(), closedBefore) << lastClose();
        EXPECT_FALSE(peer.isClosed());
        m_mediator.uploads.clear();
        m_mediator.uploadConnection = nullptr;
    }
    {
        SCOPED_TRACE("the share fails");
        m_mediator.shareThrows = true;
        ScriptedPeer& peer = uploadingTo();
        peer.send(tth);
        EXPECT_TRUE(closedWith("bob: share broke")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return peer.isClosed(); }));
        EXPECT_EQ(since(peer), "$Error File Not Available|");
    }
}

// Requests that arrive while an upload runs (pipelined in one segment here) wait for it
// and are then served in order, with the engine's own upload manager.
TEST_F(DCConnectionTest, pipelinedRequestsAreServedOneAfterTheOther)
{
    Sandbox box;
    RealUploadsMediator mediator(box);
    mediator.shared[Tth] = 1000;
    m_client.setMediator(&mediator);
    UploadManager::getInstance()->setPoller(&m_poller);
    ScriptedPeer& peer = uploadingTo(mediator);

    const std::string file = RealUploadsMediator::content(1000);
    peer.send("$ADCGET file TTH/" + Tth + " 0 600|$ADCGET file TTH/" + Tth + " 600 400|$ADCGET file TTH/" + Tth +
              " 0 10|");
    const std::string expected = "$ADCSND file TTH/" + Tth + " 0 600|" + file.substr(0, 600) + "$ADCSND file TTH/" +
                                 Tth + " 600 400|" + file.substr(600) + "$ADCSND file TTH/" + Tth + " 0 10|" +
                                 file.substr(0, 10);
    EXPECT_TRUE(waitUntil([&] { return since(peer).size() >= expected.size(); }));
    EXPECT_EQ(since(peer), expected);
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
    EXPECT_TRUE(waitUntil([] { return UploadManager::getInstance()->getUploadCount() == 0; }));

    m_peers.clear();
    EXPECT_TRUE(waitUntil([&] { return m_client.connectionCount() == 0; }));
    m_pump.pump();
    EXPECT_EQ(VirtualFileManager::getInstance()->openFileCount(), 0u);
    m_client.setMediator(&m_mediator);
    UploadManager::destroyInstance();
    VirtualFileManager::destroyInstance();
}

// A list that is not at hand is built elsewhere: the answer goes out once it is ready,
// the peer's next requests wait for it, and a peer that leaves meanwhile is no harm.
TEST_F(DCConnectionTest, aFileListBuiltElsewhereIsSentWhenReady)
{
    m_mediator.fileListBz2 = "BZh9-list";
    m_mediator.listsLater = true;
    ScriptedPeer& peer = uploadingTo();
    peer.send("$ADCGET file files.xml.bz2 0 -1|$Get files.xml.bz2$5|");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.pendingLists.size() == 1; }));
    pumpFor(50ms);
    EXPECT_EQ(since(peer), "");
    EXPECT_EQ(m_mediator.pendingLists.size(), 1u);   // the $Get waits behind the first
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
    m_mediator.pendingLists[0].first(m_mediator.pendingLists[0].second);
    ASSERT_TRUE(waitUntil([&] { return m_mediator.pendingLists.size() == 2; }));
    m_mediator.pendingLists[1].first(m_mediator.pendingLists[1].second);
    const std::string answer = "$ADCSND file files.xml.bz2 0 9|BZh9-list$FileLength 5|";
    EXPECT_TRUE(waitUntil([&] { return since(peer).size() >= answer.size(); }));
    EXPECT_EQ(since(peer), answer);

    // The peer hangs up while its list is built: the connection goes once it is ready.
    m_mediator.pendingLists.clear();
    dropPeers();
    ScriptedPeer& leaving = uploadingTo();
    leaving.send("$ADCGET file files.xml.bz2 0 -1|");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.pendingLists.size() == 1; }));
    m_peers.clear();
    pumpFor(10ms);
    m_mediator.pendingLists[0].first(m_mediator.pendingLists[0].second);
    EXPECT_TRUE(waitUntil([&] { return m_client.connectionCount() == 0; }));

    // Our end is dropped and freed before the list is ready.
    m_mediator.pendingLists.clear();
    ScriptedPeer& dropped = uploadingTo();
    dropped.send("$ADCGET file files.xml.bz2 0 -1|");
    ASSERT_TRUE(waitUntil([&] { return m_mediator.pendingLists.size() == 1; }));
    m_client.disconnect(connection(dropped), "test");
    ASSERT_TRUE(waitUntil([&] { return m_client.connectionCount() == 0; }));
    m_mediator.pendingLists[0].first(m_mediator.pendingLists[0].second);
    pumpFor(10ms);
    EXPECT_EQ(m_client.connectionCount(), 0u);
}

// A peer that asks again and again and never reads: what we keep queued for it stays
// bounded, and it is served again once it reads.
TEST_F(DCConnectionTest, requestsWaitWhileTheOutputIsFull)
{
    const size_t listSize = 256 * 1024;
    m_mediator.fileListBz2 = std::string(listSize, 'x');
    ScriptedPeer& peer = uploadingTo();
    peer.reading = false;
    DCConnection* ours = connection(peer);
    ASSERT_NE(ours, nullptr);
    // Little room in the kernel, so the answers back up soon.
    const int small = 4096;
    const int roomy = 1 << 20;
    setsockopt(ours->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string requests;
    for (int i = 0; i < 40; ++i)
        requests += "$ADCGET file files.xml.bz2 0 -1|";
    peer.send(requests);
    EXPECT_TRUE(waitUntil([&] { return ours->isInputHeld(); }));
    pumpFor(50ms);
    EXPECT_LE(ours->getOutputLength(), TCPBufferedSocket::OutputHighWater + listSize);
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();

    setsockopt(ours->getSocket(), SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);
    peer.reading = true;
    const std::string answer = "$ADCSND file files.xml.bz2 0 " + std::to_string(listSize) + "|" + m_mediator.fileListBz2;
    EXPECT_TRUE(waitUntil([&] { return since(peer).size() >= 40 * answer.size(); }, 30s));
    EXPECT_EQ(since(peer).size(), 40 * answer.size());
}

// Many peers ask for a big list at once and none reads: they all send from the one
// buffer the share keeps, so what we hold does not grow with the number of peers.
TEST_F(DCConnectionTest, manyPeersAskingForTheListShareOneBuffer)
{
    const size_t listSize = 4 << 20;
    const int peers = 40;
    m_mediator.fileListBz2 = std::string(listSize, 'x');
    std::vector<ScriptedPeer*> crowd;
    for (int i = 0; i < peers; ++i)
        crowd.push_back(&uploadingToNick("peer" + std::to_string(i)));
    const size_t before = rssKiB();
    for (ScriptedPeer* peer : crowd) {
        peer->reading = false;
        peer->send("$ADCGET file files.xml.bz2 0 -1|");
    }
    // Each answer is queued: the kernel took what fits and our end holds the rest.
    ASSERT_TRUE(waitUntil([&] {
        for (ScriptedPeer* peer : crowd) {
            const DCConnection* ours = connection(*peer);
            if (!ours || ours->getOutputLength() == 0)
                return false;
        }
        return true;
    }, 30s));
    const size_t after = rssKiB();
    std::printf("%d peers asking for a %zu KiB list: RSS %zu -> %zu KiB\n", peers, listSize / 1024, before, after);
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();
#if !QUARN_ADDRESS_SANITIZER
    // A copy each would be 160 MiB.
    EXPECT_LT(after, before + 16 * 1024);
#endif

    // Everyone still gets the whole list.
    for (ScriptedPeer* peer : crowd)
        peer->reading = true;
    const std::string answer = "$ADCSND file files.xml.bz2 0 " + std::to_string(listSize) + "|" + m_mediator.fileListBz2;
    EXPECT_TRUE(waitUntil([&] {
        for (ScriptedPeer* peer : crowd) {
            if (!endsWith(peer->received(), answer))
                return false;
        }
        return true;
    }, 60s));
}

// Lists the share has replaced stay alive while slow peers read them: past the bound a
// peer asking for yet another list gets $MaxedOut, and is served once room is back.
TEST_F(DCConnectionTest, listsInFlightAreBoundedAcrossPeers)
{
    const size_t listSize = 1 << 20;
    m_client.fileListSends().setMaxBytes(listSize + listSize / 2);
    m_mediator.fileListBz2 = std::string(listSize, 'a');
    ScriptedPeer& slow = uploadingToNick("slow");
    slow.reading = false;
    DCConnection* ours = connection(slow);
    ASSERT_NE(ours, nullptr);
    const int small = 4096;
    setsockopt(ours->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    slow.send("$ADCGET file files.xml.bz2 0 -1|");
    ASSERT_TRUE(waitUntil([&] { return ours->getOutputLength() > 0; }));

    // The same list again costs nothing more.
    ScriptedPeer& same = uploadingToNick("same");
    same.send("$ADCGET file files.xml.bz2 0 -1|");
    EXPECT_TRUE(waitUntil([&] { return endsWith(same.received(), m_mediator.fileListBz2); }));

    // The share changed: a second list would pass the bound.
    m_mediator.fileListBz2 = std::string(listSize, 'b');
    ScriptedPeer& late = uploadingToNick("late");
    const size_t mark = late.received().size();
    late.send("$ADCGET file files.xml.bz2 0 -1|$Get files.xml.bz2$1|$Send|");
    const std::string refused = "$MaxedOut|$FileLength " + std::to_string(listSize) + "|$MaxedOut|";
    EXPECT_TRUE(waitUntil([&] { return late.received().size() >= mark + refused.size(); }));
    pumpFor(20ms);
    EXPECT_EQ(late.received().substr(mark), refused);
    EXPECT_TRUE(m_client.closed.empty()) << lastClose();

    // The slow peer reads its list: the old buffer is let go, and the late one is served.
    slow.reading = true;
    EXPECT_TRUE(waitUntil([&] { return m_client.fileListSends().heldBytes() == 0; }, 30s));
    late.send("$Send|");
    EXPECT_TRUE(waitUntil([&] { return endsWith(late.received(), refused + m_mediator.fileListBz2); }));
}

// Peers that take our descriptors and give nothing back: a handshake that never ends,
// a connection that goes quiet, output the peer never reads.
TEST_F(DCConnectionTest, silentIdleAndStalledPeersAreDropped)
{
    // Long enough for a handshake on a loaded machine under a sanitizer.
    m_client.setHandshakeTimeout({1, 0});
    m_client.setIdleTimeout({1, 0});
    m_mediator.fileListBz2 = std::string(4 << 20, 'x');
    {
        SCOPED_TRACE("no handshake");
        ScriptedPeer& silent = connectPeer();
        EXPECT_TRUE(closedWith(": Handshake timeout")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return silent.isClosed(); }));
    }
    {
        SCOPED_TRACE("a source that waits for our next request stays; a served peer that goes quiet goes");
        m_client.closed.clear();
        FakeChunk chunk {Tth, 0, 3, "", false};
        ScriptedPeer& source = downloadingFrom(chunk);
        source.send("$ADCSND file TTH/" + Tth + " 0 3|abc");
        ASSERT_TRUE(waitUntil([&] { return m_mediator.happened("complete"); }));
        m_mediator.sources.clear();
        m_mediator.nextChunk = nullptr;
        ScriptedPeer& quiet = uploadingTo();
        EXPECT_TRUE(closedWith("bob: Idle timeout")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return quiet.isClosed(); }));
        pumpFor(1200ms);   // more than the idle time-out
        EXPECT_EQ(m_client.closed, std::vector<std::string>({"bob: Idle timeout"}));
        EXPECT_FALSE(source.isClosed());
    }
    {
        SCOPED_TRACE("output that never drains");
        m_client.closed.clear();
        ScriptedPeer& peer = uploadingTo();
        peer.reading = false;
        DCConnection* ours = connection(peer);
        const int small = 4096;
        setsockopt(ours->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        peer.send("$ADCGET file files.xml.bz2 0 -1|");
        EXPECT_TRUE(closedWith("bob: Output stalled")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return connection(peer) == nullptr; }));
    }
}

// A hub can ask for any number of connections and a stranger can open any number: the
// caps per nick, for connections being made, and in all, hold.
TEST_F(DCConnectionTest, connectionCapsHold)
{
    {
        SCOPED_TRACE("one nick");
        for (size_t i = 0; i < DCClient::MaxConnectionsPerNick; ++i)
            uploadingTo();
        ScriptedPeer& extra = connectPeer();
        extra.send(PeerOpening);
        // Refused before the nick is taken.
        EXPECT_TRUE(closedWith(": Too many connections from one nick")) << lastClose();
        EXPECT_TRUE(waitUntil([&] { return extra.isClosed(); }));
        m_peers.clear();
        ASSERT_TRUE(waitUntil([&] { return m_client.connectionCount() == 0; }));
    }
    {
        SCOPED_TRACE("a burst of connects: those beyond the ones in flight wait their turn");
        std::vector<int> listeners;
        std::vector<uint32_t> addresses;
        for (int i = 0; i < 100; ++i) {
            addresses.push_back(nextAddress());
            listeners.push_back(listenLoopback(0, addresses.back()));
            ASSERT_GE(listeners.back(), 0);
            setNonBlocking(listeners.back());
        }
        for (size_t i = 0; i < listeners.size(); ++i)
            EXPECT_TRUE(m_client.connectToPeer(IpAddress(addresses[i], localPort(listeners[i]))));
        EXPECT_EQ(m_client.pendingConnectCount(), DCClient::MaxPendingConnects);
        std::vector<int> accepted;
        size_t mostInFlight = 0;
        EXPECT_TRUE(waitUntil([&] {
            mostInFlight = std::max(mostInFlight, m_client.pendingConnectCount());
            for (int listener : listeners) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0)
                    accepted.push_back(fd);
            }
            return accepted.size() == listeners.size();
        }));
        EXPECT_LE(mostInFlight, DCClient::MaxPendingConnects);
        EXPECT_EQ(m_client.queuedConnectCount(), 0u);
        EXPECT_TRUE(waitUntil([&] { return m_client.connectionCount() == listeners.size(); }));
        m_client.closeAll();   // the listener too
        for (int fd : accepted)
            ::close(fd);
        for (int listener : listeners)
            ::close(listener);
        ASSERT_TRUE(m_client.listen(0));
    }
    {
        SCOPED_TRACE("all connections, within the descriptor limit: the oldest idle ones make room");
        DescriptorLimit low(64);
        ASSERT_TRUE(low.ok());
        EXPECT_EQ(m_client.connectionLimit(), 16u);
        for (int i = 0; i < 20; ++i) {
            m_peers.push_back(std::make_unique<ScriptedPeer>(m_client.getPort(), nextAddress()));
            ASSERT_TRUE(waitUntil([&] { return m_client.connectionCount() == size_t(std::min(i + 1, 16)); }));
        }
        EXPECT_TRUE(waitUntil([&] {
            for (int i = 0; i < 4; ++i) {
                if (!m_peers[size_t(i)]->isClosed())
                    return false;
            }
            return true;
        }));
        pumpFor(50ms);
        EXPECT_EQ(m_client.connectionCount(), 16u);
        for (size_t i = 4; i < m_peers.size(); ++i)
            EXPECT_FALSE(m_peers[i]->isClosed()) << i;
        m_peers.clear();
    }
}

// A full client drops an idle connection for a newcomer, never one that still delivers
// our file list, however long ago its request came, until the reader has been measured
// too slow over a whole window.
TEST_F(DCConnectionTest, aSlowListReaderIsNotDroppedForANewcomer)
{
    DescriptorLimit low(64);
    ASSERT_TRUE(low.ok());
    ASSERT_EQ(m_client.connectionLimit(), 16u);
    m_client.setSlowOutputWindow({600, 0});
    const size_t listSize = 4 << 20;
    m_mediator.fileListBz2 = std::string(listSize, 'x');
    ScriptedPeer& reader = uploadingToNick("reader");
    reader.reading = false;
    reader.send("$ADCGET file files.xml.bz2 0 -1|");
    ASSERT_TRUE(waitUntil([&] {
        const DCConnection* ours = connection(reader);
        return ours && ours->getOutputLength() > 0;
    }));
    std::vector<ScriptedPeer*> idle;
    for (int i = 0; i < 15; ++i)
        idle.push_back(&uploadingToNick("idle" + std::to_string(i)));
    ASSERT_EQ(m_client.connectionCount(), 16u);

    uploadingToNick("fresh");
    EXPECT_TRUE(waitUntil([&] { return idle[0]->isClosed(); }));
    EXPECT_FALSE(reader.isClosed()) << lastClose();
    reader.reading = true;
    const std::string answer = "$ADCSND file files.xml.bz2 0 " + std::to_string(listSize) + "|" + m_mediator.fileListBz2;
    EXPECT_TRUE(waitUntil([&] { return endsWith(reader.received(), answer); }, 60s));
}

// Handshaken peers that send a byte now and then but never a whole command: they go
// after the idle time like silent ones, and while they last a full client drops the
// oldest of them for a newcomer or for a connection of ours; a source keeps delivering.
TEST_F(DCConnectionTest, tricklersNeitherOutstayTheIdleTimeNorCrowdOutWork)
{
    DescriptorLimit low(64);
    ASSERT_TRUE(low.ok());
    ASSERT_EQ(m_client.connectionLimit(), 16u);
    // Only the newcomers can close a trickler until the test shortens its idle time.
    m_client.setIdleTimeout({60, 0});
    m_client.setRequestTimeout({10, 0});

    FakeChunk first {Tth, 0, 3, "", false};
    ScriptedPeer& source = downloadingFrom(first);
    source.send("$ADCSND file TTH/" + Tth + " 0 3|abc");
    ASSERT_TRUE(waitUntil([&] { return first.written == "abc"; }));
    std::vector<ScriptedPeer*> tricklers;
    for (int i = 0; i < 15; ++i)
        tricklers.push_back(&uploadingToNick("t" + std::to_string(i)));
    ASSERT_EQ(m_client.connectionCount(), 16u);
    auto trickle = [&] {
        for (ScriptedPeer* peer : tricklers) {
            if (!peer->isClosed())
                peer->send("$");
        }
    };

    // A newcomer gets in in place of the first trickler.
    trickle();
    uploadingToNick("fresh");
    EXPECT_TRUE(waitUntil([&] { return tricklers[0]->isClosed(); }));
    EXPECT_EQ(m_client.closed.at(0), "t0: Idle connection dropped for a new one");
    // So does a connection of ours, and it is not the next to go.
    const int listener = listenLoopback(0);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(m_client.connectToPeer(IpAddress(0x7F000001, localPort(listener))));
    int accepted = -1;
    EXPECT_TRUE(waitUntil([&] {
        if (accepted < 0)
            accepted = ::accept(listener, nullptr, nullptr);
        return tricklers[1]->isClosed();
    }));
    auto ours = [&] {
        for (const auto& entry : m_client.connections()) {
            const auto* c = dynamic_cast<const DCConnection*>(entry.second);
            if (c && c->isOutgoing())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(ours());
    uploadingToNick("fresh2");
    EXPECT_TRUE(waitUntil([&] { return tricklers[2]->isClosed(); }));
    EXPECT_TRUE(ours());

    // Bytes keep coming, no command: the rest go after the idle time. The source, which
    // waits for our requests, stays and delivers the next chunk.
    connection(source)->setIdleTimeout({1, 0});
    for (size_t i = 3; i < tricklers.size(); ++i)
        connection(*tricklers[i])->setIdleTimeout({1, 0});
    EXPECT_TRUE(waitUntil([&] {
        trickle();
        pumpFor(100ms);
        for (ScriptedPeer* peer : tricklers) {
            if (!peer->isClosed())
                return false;
        }
        return true;
    }, 20s));
    for (size_t i = 3; i < tricklers.size(); ++i)
        EXPECT_TRUE(closedWith("t" + std::to_string(i) + ": Idle timeout")) << i;
    EXPECT_FALSE(source.isClosed());
    FakeChunk second {Tth, 3, 3, "", false};
    m_mediator.sourceConnection->requestChunk(asChunk(&second));
    source.send("$ADCSND file TTH/" + Tth + " 3 3|def");
    EXPECT_TRUE(waitUntil([&] { return second.written == "def"; }));
    EXPECT_FALSE(source.isClosed());

    m_peers.clear();
    if (accepted >= 0)
        ::close(accepted);
    ::close(listener);
}

// A crowd asks once for our file list and then takes almost none of it: once each has
// been measured below the floor over the window, a real source gets in in place of the
// one that asked first, and its chunk comes in whole.
TEST_F(DCConnectionTest, slowListReadersMakeRoomForARealDownload)
{
    DescriptorLimit low(64);
    ASSERT_TRUE(low.ok());
    ASSERT_EQ(m_client.connectionLimit(), 16u);
    const timeval window {1, 0};
    m_client.setSlowOutputWindow(window);
    const std::vector<const DCConnection*> ours = fillWithStalledReaders();
    ASSERT_EQ(m_client.connectionCount(), 16u);
    ASSERT_TRUE(allBelowFloor(ours, window));
    expectSourceGetsIn("reader0: Slow connection dropped for a new one");
}

// A crowd that came in moments ago holds every place, each with its list on its way and
// none yet measured over a window: a source of ours still gets in, in place of the
// crowd's youngest, and its chunk comes in whole; a peer that is no source finds no place.
TEST_F(DCConnectionTest, aYoungCrowdHoldingEveryPlaceMakesRoomForASource)
{
    DescriptorLimit low(64);
    ASSERT_TRUE(low.ok());
    ASSERT_EQ(m_client.connectionLimit(), 16u);
    fillWithStalledReaders();
    ASSERT_EQ(m_client.connectionCount(), 16u);
    expectSourceGetsIn("reader15: Connection dropped for a source of ours");
    EXPECT_EQ(m_client.connectionCount(), 16u);

    ScriptedPeer& other = connectPeer();
    other.send("$MyNick other|$Lock EXTENDEDPROTOCOL_peer Pk=peer|");
    EXPECT_TRUE(waitUntil([&] { return other.isClosed(); }));
    EXPECT_EQ(lastClose(), "other: No place for a peer that is no source");
    EXPECT_EQ(m_client.connectionCount(), 16u);
    for (size_t i = 0; i + 2 < m_peers.size(); ++i)
        EXPECT_FALSE(m_peers[i]->isClosed()) << i;
}

// The same crowd reached the usual way, by having us connect to each ($ConnectToMe).
// Once a connection of ours serves the peer it is judged like any other: one that took
// its list and sits there is idle, and a list that waits in the kernel's send queue
// rather than ours is still a list the peer does not take.
TEST_F(DCConnectionTest, listReadersWeConnectedToMakeRoomForARealDownload)
{
    DescriptorLimit low(64);
    ASSERT_TRUE(low.ok());
    ASSERT_EQ(m_client.connectionLimit(), 16u);
    const timeval window {1, 0};
    m_client.setSlowOutputWindow(window);
    struct Case
    {
        const char* name;
        size_t listSize;
        bool reads;
        const char* drop;
    };
    const Case cases[] = {
        {"took the list, then sat", 1000, true, "reader0: Idle connection dropped for a new one"},
        {"takes none of it", 256 << 10, false, "reader0: Slow connection dropped for a new one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_mediator.fileListBz2 = std::string(c.listSize, 'x');
        const std::string answer = "$ADCSND file files.xml.bz2 0 " + std::to_string(c.listSize) + "|";
        std::vector<int> readers;
        std::vector<const DCConnection*> ours;
        for (int i = 0; i < 16; ++i) {
            const int listener = listenLoopback(0, nextAddress());
            ASSERT_GE(listener, 0);
            setNonBlocking(listener);
            ASSERT_TRUE(m_client.connectToPeer(IpAddress(localAddress(listener), localPort(listener))));
            int reader = -1;
            ASSERT_TRUE(waitUntil([&] { return (reader = ::accept(listener, nullptr, nullptr)) >= 0; }));
            ::close(listener);
            readers.push_back(reader);
            setNonBlocking(reader);
            const int small = 4096;
            setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            DCConnection* our = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (const auto& entry : m_client.connections()) {
                    auto* dc = dynamic_cast<DCConnection*>(entry.second);
                    if (dc && dc->getRemoteAddress().address == localAddress(reader))
                        our = dc;
                }
                return our != nullptr;
            }));
            ASSERT_TRUE(our->isOutgoing());
            // The kernel takes the whole list: nothing of it stays queued with us.
            const int large = 1 << 20;
            setsockopt(our->getSocket(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
            const std::string ask = "$MyNick reader" + std::to_string(i) +
                                    "|$Lock EXTENDEDPROTOCOL_peer Pk=peer|$Direction Download 100|$Key x|"
                                    "$ADCGET file files.xml.bz2 0 -1|";
            ASSERT_EQ(::send(reader, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
            std::string got;
            ASSERT_TRUE(waitUntil([&] {
                char buffer[4096];
                for (ssize_t n; c.reads && (n = ::recv(reader, buffer, sizeof buffer, 0)) > 0;)
                    got.append(buffer, size_t(n));
                return our->getOutputLength() == 0 && our->getSentTotal() > c.listSize &&
                       (!c.reads || endsWith(got, answer + m_mediator.fileListBz2));
            }));
            ours.push_back(our);
        }
        ASSERT_EQ(m_client.connectionCount(), 16u);
        if (!c.reads) {
            ASSERT_TRUE(allBelowFloor(ours, window));
        }
        expectSourceGetsIn(c.drop);

        m_client.closeAll();   // the listener too
        m_peers.clear();
        m_client.closed.clear();
        for (int reader : readers)
            ::close(reader);
        ASSERT_TRUE(m_client.listen(0));
    }
}

// One address holds only a few connections: a newcomer from there takes the place of its
// own idle one, is refused while all of them work, and never crowds out anyone else.
TEST_F(DCConnectionTest, oneAddressHoldsAFewConnections)
{
    m_client.setSlowOutputWindow({600, 0});
    m_mediator.fileListBz2 = std::string(4 << 20, 'x');
    const uint32_t crowd = nextAddress();
    const uint16_t port = m_client.getPort();
    auto fromCrowd = [&](const std::string& nick) -> ScriptedPeer& {
        const size_t before = m_mediator.events.size();
        m_peers.push_back(std::make_unique<ScriptedPeer>(port, crowd));
        ScriptedPeer& peer = *m_peers.back();
        peer.send("$MyNick " + nick + "|$Lock EXTENDEDPROTOCOL_peer Pk=peer|$Direction Download 100|$Key x|");
        waitUntil([&] { return peer.isClosed() || m_mediator.events.size() > before; });
        return peer;
    };
    std::vector<ScriptedPeer*> peers;
    for (size_t i = 0; i < DCClient::MaxConnectionsPerAddress; ++i)
        peers.push_back(&fromCrowd("c" + std::to_string(i)));
    ASSERT_EQ(m_client.countAddress(crowd), DCClient::MaxConnectionsPerAddress);

    // Idle ones make room for their own address's newcomer, oldest first.
    ScriptedPeer& next = fromCrowd("next");
    EXPECT_TRUE(waitUntil([&] { return peers[0]->isClosed(); }));
    EXPECT_FALSE(next.isClosed());
    EXPECT_EQ(m_client.closed, std::vector<std::string>({"c0: Idle connection dropped for a new one"}));
    EXPECT_EQ(m_client.countAddress(crowd), DCClient::MaxConnectionsPerAddress);

    // All of them waiting for a list being built: the next one from there is refused.
    m_mediator.listsLater = true;
    m_mediator.fileListBz2 = std::string(4 << 20, 'x');
    std::vector<ScriptedPeer*> left;
    for (ScriptedPeer* peer : peers) {
        if (!peer->isClosed())
            left.push_back(peer);
    }
    left.push_back(&next);
    const int small = 4096;
    for (ScriptedPeer* peer : left) {
        peer->reading = false;
        setsockopt(connection(*peer)->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const size_t before = m_mediator.pendingLists.size();
        peer->send("$ADCGET file files.xml.bz2 0 -1|");
        ASSERT_TRUE(waitUntil([&] { return m_mediator.pendingLists.size() > before; }));
    }
    m_peers.push_back(std::make_unique<ScriptedPeer>(port, crowd));
    ScriptedPeer& refused = *m_peers.back();
    EXPECT_TRUE(waitUntil([&] { return refused.isClosed(); }));
    EXPECT_EQ(m_client.countAddress(crowd), DCClient::MaxConnectionsPerAddress);
    EXPECT_EQ(m_client.closed.size(), 1u);

    // The lists on their way are cheap to send again: the oldest reader goes for a newcomer
    // of its own address.
    for (auto& pending : m_mediator.pendingLists)
        pending.first(pending.second);
    for (ScriptedPeer* peer : left)
        ASSERT_TRUE(waitUntil([&] { return connection(*peer)->getOutputLength() > 0; }));
    fromCrowd("reader");
    EXPECT_TRUE(waitUntil([&] { return connection(*left[0]) == nullptr; }));
    EXPECT_EQ(m_client.closed.back(), "c1: Connection dropped for a new one from its address");
    EXPECT_EQ(m_client.countAddress(crowd), DCClient::MaxConnectionsPerAddress);

    // Another address still gets in.
    uploadingToNick("elsewhere");
    EXPECT_EQ(m_client.connectionCount(), DCClient::MaxConnectionsPerAddress + 1);
}

// A hub user may name one address in any number of $ConnectToMe, on any ports: only a
// few connects to it are ever started, at once and in a minute.
TEST_F(DCConnectionTest, connectFloodsNamingOneAddressOpenAFewConnections)
{
    const uint32_t target = nextAddress();
    std::vector<int> listeners;
    for (int i = 0; i < 2; ++i) {
        listeners.push_back(listenLoopback(0, target));
        ASSERT_GE(listeners.back(), 0);
        setNonBlocking(listeners.back());
    }
    std::vector<int> accepted;
    auto acceptAll = [&] {
        for (int listener : listeners) {
            for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
                accepted.push_back(fd);
                ::close(fd);   // the peer goes: the next connect could go through
            }
        }
    };
    auto flood = [&] {
        size_t started = 0;
        for (int i = 0; i < 10000; ++i) {
            for (int listener : listeners)
                started += m_client.connectToPeer(IpAddress(target, localPort(listener))) ? 1 : 0;
        }
        return started;
    };
    auto settled = [&] {
        acceptAll();
        return m_client.pendingConnectCount() == 0 && m_client.queuedConnectCount() == 0 &&
               m_client.countAddress(target) == 0;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_LE(flood(), DCClient::MaxConnectsInFlightPerAddress);
        EXPECT_TRUE(waitUntil(settled, 30s)) << m_client.countAddress(target);
    }
    // A minute's budget, unless a stalled machine let a minute pass.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    if (minutes.count() == 0)
        EXPECT_EQ(accepted.size(), DCClient::MaxConnectsPerAddressPerMinute);
    else
        EXPECT_LE(accepted.size(), DCClient::MaxConnectsPerAddressPerMinute * size_t(minutes.count() + 1));
    for (int listener : listeners)
        ::close(listener);
}

} // namespace

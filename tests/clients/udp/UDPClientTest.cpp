/*
 * Exercises UDPClient's UDP endpoint end to end over loopback: clients are added to the
 * ClientManager singleton on a Poller turned by LoopPump, and the Settings singleton points at a
 * sandbox config and a TestHub. RecordingUDPClient overrides createUDPConnection so that each
 * connection it opens is a RecordingConnection, which stores parsed search answers and probe
 * tokens in the client's Seen instead of passing them on. UdpPeer is a plain socket that sends
 * datagrams to the client's port and reads what the client sends back. readUpToHere synchronises a
 * test with the endpoint by sending a unique marker probe and waiting until it arrives. TearDown
 * removes every client and pumps the loop before any of them is destroyed.
 */
#include "clients/udp/UDPClient.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopPump.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "Sandbox.h"
#include "Sanitizers.h"
#include "Settings.h"
#include "TestHub.h"
#include "WaitFor.h"
#include "../portchecker/LoopbackPortChecker.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/udp/UDPConnection.h"
#include "netcore/ClientManager.h"
#include "search/SearchResult.h"

using namespace std::chrono_literals;
using S = Settings::StrSetting;
using I = Settings::IntSetting;

namespace {

constexpr uint32_t Loopback = 0x7F000001;
const std::string Tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";   // 39 Base32 characters
// The length matters: readUpToHere pads its markers to 36, and a 30-character token is not taken
// as a whole probe.
const std::string Token = "0123456789abcdef0123456789abcdef0123";   // a 36-byte probe token

// What the endpoint handed on, in arrival order.
struct Seen
{
    // Tests clear both lists with Seen {} before each datagram so that only that datagram's output
    // is compared.
    std::vector<SearchResult> results;
    std::vector<std::string> probes;
};

// The real endpoint, with its results and probes recorded instead of handed to the search
// manager and the port checker.
class RecordingConnection : public UDPConnection
{
public:
    // Holds a reference only, so the Seen must outlive the connection, which is why
    // RecordingUDPClient closes its connections in its own destructor.
    RecordingConnection(event* readEvent, Seen& seen) : UDPConnection(readEvent), m_seen(seen) {}

protected:
    void onSearchResult(const SearchResult& result) override { m_seen.results.push_back(result); }
    void onProbe(const std::string& token) override { m_seen.probes.push_back(token); }

private:
    Seen& m_seen;
};

class RecordingUDPClient : public UDPClient
{
public:
    // The connections record into `seen`: free them while it exists.
    ~RecordingUDPClient() override { closeAll(); }
    // Every connection the client creates, including those made by later listen calls, records
    // into this client's seen.
    Socket* createUDPConnection(event* readEvent) override { return new RecordingConnection(readEvent, seen); }
    using ClientBase::eraseConnection;

    Seen seen;
};

// A plain UDP socket on 127.0.0.1 and a port of the system's choice.
class UdpPeer
{
public:
    // The socket is non-blocking, so receive returns false at once when nothing is waiting.
    // Binding to port 0 lets the system choose, and getsockname reads back the port it chose.
    UdpPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa = loopback(0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("UdpPeer: bind");
        socklen_t length = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
        m_port = ntohs(sa.sin_port);
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return m_port; }
    void sendTo(uint16_t port, const std::string& datagram) const
    {
        const sockaddr_in sa = loopback(port);
        ASSERT_EQ(::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(datagram.size()));
    }
    // One datagram, if one has come; fromPort is its sender's port.
    bool receive(std::string& datagram, uint16_t& fromPort) const
    {
        // recvfrom cuts a datagram longer than this buffer to 8192 bytes.
        char buffer[8192];
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // With the non-blocking socket this covers "nothing has come yet" as well as real errors.
        if (n < 0)
            return false;
        datagram.assign(buffer, static_cast<size_t>(n));
        fromPort = ntohs(from.sin_port);
        return true;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Whether a UDP port on all addresses is free to bind right now.
bool portIsFree(uint16_t port)
{
    // Binds to the port on all addresses (the zeroed sin_addr). A failed socket call also reads as
    // taken, because bind on -1 fails. The answer holds only at the moment of the check.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

// A loopback UDP port nothing listens on: a query to it is refused at once.
uint16_t closedUdpPort()
{
    // The peer's socket closes when it goes out of scope, so the port was bound a moment ago and
    // is free afterwards.
    UdpPeer gone;
    return gone.port();
}

std::string sr(const std::string& nick, const std::string& path, const std::string& rest)
{
    // Builds "$SR <nick> <path>"; rest holds the separators, fields and closing '|'.
    return "$SR " + nick + " " + path + rest;
}

class UDPClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings* settings = Settings::getInstance();
        settings->setConfigPath(m_sandbox.path() + "/conf.xml");
        // Port 0 means any free port, as portZeroBindsAFreePortAndReportsIt shows.
        settings->set(I::UDPPort, 0);
        settings->set(S::HubHost, "127.0.0.1");
        settings->set(I::HubPort, m_hub.port());
        settings->set(S::Nick, "tester");
        settings->set(S::ConnectionMode, "auto");
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
    }

    void TearDown() override
    {
        // Every client is taken out of the registry, and the loop is pumped, before any of them is
        // destroyed.
        for (ClientBase* client : std::initializer_list<ClientBase*> {m_checker.get(), m_client.get(), m_plainClient.get(), m_hubClient.get()})
            ClientManager::getInstance()->removeClient(client);
        pumpFor(20ms);
        m_checker.reset();
        m_client.reset();
        m_plainClient.reset();
        m_hubClient.reset();
        ClientManager::getInstance()->setPoller(nullptr);
    }

    void startClient()
    {
        m_client = std::make_unique<RecordingUDPClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    }
    void startHubClient()
    {
        m_hubClient = std::make_unique<HubClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hubClient.get()));
    }

    bool waitUntil(const std::function<bool()>& done) { return m_loop.waitUntil(done); }
    void pumpFor(std::chrono::milliseconds span) { m_loop.pumpFor(span); }
    // Every datagram sent to the client before this call has been read: the endpoint
    // reads its socket in order, and this probe comes last.
    void readUpToHere()
    {
        // ++m_markers gives each call its own marker, so a probe left over from an earlier call
        // cannot end the wait. For example, "marker1" (7 characters) gets 29 dots to reach the 36
        // a probe needs.
        const std::string marker = "marker" + std::to_string(++m_markers);
        const std::string token = marker + std::string(36 - marker.size(), '.');
        m_peer.sendTo(m_client->getPort(), "$PC " + token);
        ASSERT_TRUE(waitUntil([&] { return !m_client->seen.probes.empty() && m_client->seen.probes.back() == token; }));
        // The marker is removed so that tests compare only the probes their own datagrams
        // produced.
        m_client->seen.probes.pop_back();
    }

    Sandbox m_sandbox;
    TestHub m_hub;
    Poller m_poller;
    // m_loop is built from m_poller, so m_poller must stay declared before it.
    LoopPump m_loop {m_poller};
    // Sender of the test datagrams and receiver of the client's answers; its port stays bound for
    // the whole test.
    UdpPeer m_peer;
    std::unique_ptr<HubClient> m_hubClient;
    std::unique_ptr<RecordingUDPClient> m_client;
    std::unique_ptr<UDPClient> m_plainClient;
    std::unique_ptr<PortChecker> m_checker;
    int m_markers = 0;
};

TEST_F(UDPClientTest, portZeroBindsAFreePortAndReportsIt)
{
    startClient();
    const uint16_t port = m_client->getPort();
    EXPECT_NE(port, 0);
    EXPECT_NE(port, UDPClient::NoPort);
    // The port is no longer free, which shows the client really holds it.
    EXPECT_FALSE(portIsFree(port));
    EXPECT_EQ(m_client->connectionCount(), 1u);
}

// The search socket listens where the peer listener does.
TEST_F(UDPClientTest, bindsTheAddressOfTheBindAddressSetting)
{
    const struct
    {
        const char* setting;
        uint32_t address;
    } cases[] = {{"127.0.0.1", Loopback}, {"0.0.0.0", 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.setting);
        Settings::getInstance()->set(S::BindAddress, k.setting);
        startClient();
        ASSERT_NE(m_client->getUDPConnection(), nullptr);
        EXPECT_EQ(m_client->getUDPConnection()->getLocalAddress().address, k.address);
        // A fallback to any free port keeps the address.
        UdpPeer taken;
        ASSERT_TRUE(m_client->listen(taken.port()));
        EXPECT_EQ(m_client->getUDPConnection()->getLocalAddress().address, k.address);
        ClientManager::getInstance()->removeClient(m_client.get());
        m_client.reset();
    }
    // Settings is one shared instance, so the setting is put back for the tests that follow.
    Settings::getInstance()->set(S::BindAddress, "0.0.0.0");
}

TEST_F(UDPClientTest, takenPortFallsBackToAFreeOne)
{
    // A socket bound on all addresses to a system-chosen port takes that port away from the
    // client. It stays open until the end of the test.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t length = sizeof sa;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &length);
    const uint16_t takenPort = ntohs(sa.sin_port);
    Settings::getInstance()->set(I::UDPPort, takenPort);

    startClient();
    EXPECT_NE(m_client->getPort(), takenPort);
    EXPECT_NE(m_client->getPort(), UDPClient::NoPort);
    // The probe arriving proves that the fallback port is bound and read.
    readUpToHere();   // the fallback port receives
    ::close(taken);
}

TEST_F(UDPClientTest, listenAgainReplacesTheConnectionAndFreesTheOldPort)
{
    startClient();
    const uint16_t first = m_client->getPort();
    UDPConnection* firstConnection = m_client->getUDPConnection();

    // The port we already hold is kept, not traded for another.
    ASSERT_TRUE(m_client->listen(first));
    EXPECT_EQ(m_client->getUDPConnection(), firstConnection);
    EXPECT_EQ(m_client->getPort(), first);

    // Port 0 replaces the connection with one on a new port; the count stays at 1 and the old port
    // is free.
    ASSERT_TRUE(m_client->listen(0));
    EXPECT_NE(m_client->getPort(), first);
    EXPECT_EQ(m_client->connectionCount(), 1u);
    EXPECT_TRUE(portIsFree(first));
    readUpToHere();

    // Back to the first port, now that it is free again.
    ASSERT_TRUE(m_client->listen(first));
    EXPECT_EQ(m_client->getPort(), first);
    readUpToHere();
}

TEST_F(UDPClientTest, everyWholeCommandOfADatagramIsDispatchedInOrder)
{
    // A file answer: path, then \x05, size and free/total slots, then \x05, the TTH and the hub in
    // parentheses. The folder answer has no size, and the relayed one ends with \x05 and a target
    // nick.
    const std::string file = sr("peer", "movies\\the.matrix.avi", "\x05" "734003200 3/5\x05TTH:" + Tth + " (127.0.0.1:411)|");
    const std::string other = sr("other", "trailer.avi", "\x05" "1024 0/2\x05TTH:" + Tth + " (127.0.0.1:411)|");
    const std::string folder = sr("peer", "movies\\matrix", " 1/4\x05TestHub (127.0.0.1:411)|");
    const std::string relayed = sr("peer", "a b.avi", "\x05" "7 1/1\x05TTH:" + Tth + " (127.0.0.1:411)\x05searcher|");
    struct Case
    {
        const char* what;
        std::string datagram;
        std::vector<std::string> nicks;   // of the results, in order
        std::vector<std::string> probes;
    };
    const std::vector<Case> cases = {
        {"one file answer", file, {"peer"}, {}},
        {"two answers in one datagram", file + other, {"peer", "other"}, {}},
        {"a cut second answer is dropped", file + other.substr(0, other.size() - 1), {"peer"}, {}},
        {"a datagram without a whole command is dropped", file.substr(0, file.size() - 1), {}, {}},
        {"a probe", "$PC " + Token, {}, {Token}},
        {"a short probe is not whole", "$PC " + Token.substr(0, 30), {}, {}},
        {"a probe takes the rest of its datagram", "$PC " + Token + file, {}, {Token}},
        {"other commands are ignored", "$Hello x|<peer> hi|" + folder, {"peer"}, {}},
        {"a relayed answer keeps its target", relayed, {"peer"}, {}},
    };
    startClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_client->seen = Seen {};
        m_peer.sendTo(m_client->getPort(), c.datagram);
        // Waiting for the marker means the case's datagram, sent earlier, has been read.
        readUpToHere();
        std::vector<std::string> nicks;
        for (const SearchResult& result : m_client->seen.results)
            nicks.push_back(result.getNick());
        EXPECT_EQ(nicks, c.nicks);
        EXPECT_EQ(m_client->seen.probes, c.probes);
    }

    // The fields of the answers themselves.
    m_client->seen = Seen {};
    m_peer.sendTo(m_client->getPort(), file + folder + relayed);
    readUpToHere();
    // A single datagram carrying three answers gives three results in order: file, folder,
    // relayed.
    ASSERT_EQ(m_client->seen.results.size(), 3u);
    const SearchResult& f = m_client->seen.results[0];
    EXPECT_EQ(f.getKind(), SearchResult::File);
    EXPECT_EQ(f.getPath(), "movies\\the.matrix.avi");
    EXPECT_EQ(f.getFileName(), "the.matrix.avi");
    EXPECT_EQ(f.getSize(), 734003200);
    EXPECT_EQ(f.getFreeSlots(), 3u);
    EXPECT_EQ(f.getTotalSlots(), 5u);
    EXPECT_EQ(f.getTTH().toBase32(), Tth);
    EXPECT_EQ(f.getTargetNick(), "");
    const SearchResult& d = m_client->seen.results[1];
    EXPECT_EQ(d.getKind(), SearchResult::Folder);
    EXPECT_EQ(d.getPath(), "movies\\matrix");
    EXPECT_FALSE(d.getTTH().isValid());
    EXPECT_EQ(d.getFreeSlots(), 1u);
    EXPECT_EQ(d.getTotalSlots(), 4u);
    const SearchResult& r = m_client->seen.results[2];
    EXPECT_EQ(r.getPath(), "a b.avi");
    EXPECT_EQ(r.getTargetNick(), "searcher");
}

TEST_F(UDPClientTest, anEndpointWithoutConnectionObjectDropsItsDatagrams)
{
    startClient();
    UDPConnection* connection = m_client->getUDPConnection();
    const int fd = connection->getSocket();
    // The connection object leaves the client's list while its socket stays open and watched.
    m_client->eraseConnection(connection);
    m_peer.sendTo(m_client->getPort(), sr("peer", "x.avi", "\x05" "1 1/1\x05TTH:" + Tth + " (h)|"));
    // The loop takes the datagram off the socket (so its read event does not spin)
    // without reaching any connection.
    ASSERT_TRUE(waitUntil([&] {
        int pending = -1;
        return ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    }));
    EXPECT_TRUE(m_client->seen.results.empty());

    // Closing releases the port; afterwards send has no socket to use and returns false.
    m_client->closeUDPConnection(connection);
    EXPECT_EQ(m_client->getUDPConnection(), nullptr);
    EXPECT_EQ(m_client->getPort(), UDPClient::NoPort);
    EXPECT_FALSE(m_client->send("$SR x|", Loopback, m_peer.port()));
}

TEST_F(UDPClientTest, answersGoToTheGivenAddressFromTheBoundPort)
{
    startClient();
    UdpPeer second;
    const std::string answer = sr("tester", "share\\film.avi", "\x05" "42 10/30\x05TTH:" + Tth + " (127.0.0.1:411)|");
    ASSERT_TRUE(m_client->send(answer, Loopback, m_peer.port()));
    ASSERT_TRUE(m_client->send("$SR second|", Loopback, second.port()));
    std::string datagram;
    uint16_t from = 0;
    ASSERT_TRUE(waitFor([&] { return m_peer.receive(datagram, from); }));
    EXPECT_EQ(datagram, answer);
    // The answer's source port is the client's bound port, not a separate sending socket.
    EXPECT_EQ(from, m_client->getPort());
    ASSERT_TRUE(waitFor([&] { return second.receive(datagram, from); }));
    EXPECT_EQ(datagram, "$SR second|");
    EXPECT_FALSE(m_peer.receive(datagram, from)) << "nothing else went to the first searcher";

    // Byte totals count what was sent and what was read.
    const Socket* connection = m_client->getUDPConnection();
    // "$SR second|" is 11 bytes, so the sent total is both datagrams together.
    EXPECT_EQ(connection->getSentTotal(), answer.size() + 11);
    const uint64_t before = connection->getReceivedTotal();
    readUpToHere();
    // The marker probe is 4 bytes of "$PC " plus the 36-byte token.
    EXPECT_EQ(connection->getReceivedTotal(), before + 4 + 36);
}

TEST_F(UDPClientTest, removingTheClientLeavesNoConnectionBehind)
{
    startClient();
    const uint16_t port = m_client->getPort();
    ClientManager::getInstance()->removeClient(m_client.get());
    // Removal closes the connection at once: there is no port left, nothing can be sent, and the
    // port is free.
    EXPECT_EQ(m_client->getPort(), UDPClient::NoPort);
    EXPECT_FALSE(m_client->send("$SR x|", Loopback, m_peer.port()));
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(UDPClientTest, autoModeHubStaysDetectingWithABoundPort)
{
    startHubClient();
    startClient();
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
    // With a UDP port bound, auto mode is still Detecting after the hub login; only the port
    // checker's verdict moves it on, as the next test shows.
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Detecting);
}

TEST_F(UDPClientTest, aProbeThatComesBackMarksTheUdpPortReachable)
{
    LoopbackPortChecker server;
    Settings* settings = Settings::getInstance();
    settings->set(S::PortCheckerHost, "127.0.0.1");
    settings->set(I::PortCheckerPort, server.port());
    startHubClient();
    m_plainClient = std::make_unique<UDPClient>();
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_plainClient.get()));
    m_checker = std::make_unique<PortChecker>();
    PortChecker::Timing timing;
    // 10 ms after the port is added, the checker begins its check.
    timing.afterPortAdded = {0, 10000};
    m_checker->setTiming(timing);
    // No SRV record anywhere: the server of the settings is asked.
    m_checker->resolver().setLocalName("");
    // The DNS server is a closed loopback port, so the SRV lookup fails at once and the checker
    // falls back to the host and port from the settings.
    m_checker->resolver().setDnsServers({{"127.0.0.1", closedUdpPort()}});
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_checker.get()));
    m_checker->setExternalIp("127.0.0.1");
    m_checker->addUdpPort(m_plainClient->getPort());

    // The server sends "$PC <token>" to our UDP port; the endpoint hands the token on.
    ASSERT_TRUE(waitUntil([&] { return m_checker->getMode() == PortChecker::Active; }));
    // The UDP entry's token has the 36 bytes of a probe, the length the endpoint accepts.
    const PortChecker::Entry& udp = m_checker->entries().at("udp");
    EXPECT_TRUE(udp.ok);
    EXPECT_EQ(udp.token.size(), 36u);
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Active);
}

#if !QUARN_ADDRESS_SANITIZER
TEST_F(UDPClientTest, noPortAtAllMakesTheHubPassive)
{
    startHubClient();
    ASSERT_EQ(m_hubClient->getMode(), HubClient::Detecting);
    // The UPnP thread opens and closes sockets of its own: a descriptor it frees below the
    // limit would give ours a place.
    ASSERT_TRUE(waitUntil([&] { return m_hubClient->getUPnP().isIdle(); }));

    // No descriptor left: not even a free port can be bound.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup(0) returns the lowest free descriptor number. Setting the soft limit to that number,
    // after closing it, leaves no number a new descriptor could take: with lowest 7, only
    // descriptors below 7 are allowed, and all of them are in use.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    m_client = std::make_unique<RecordingUDPClient>();
    const bool added = ClientManager::getInstance()->addClient(m_client.get());
    // The limit is restored before `added` is checked, so a failed assertion cannot leave the
    // process short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(added);

    EXPECT_EQ(m_client->getPort(), UDPClient::NoPort);
    EXPECT_EQ(m_client->connectionCount(), 0u);
    // Without a UDP port the hub falls back to Passive right away, still before it has logged in.
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Passive);
    // The hub connection that opens afterwards finds no UDP port either.
    ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("tester"); }));
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Passive);
}
#endif

} // namespace

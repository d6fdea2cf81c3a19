#include "clients/dc/DCClient.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "EiskaltPeer.h"
#include "Commands.h"
#include "DCTestKit.h"
#include "Log.h"
#include "LoopbackSocket.h"
#include "Path.h"
#include "Poller.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TestHub.h"
#include "Text.h"
#include "UserLocale.h"
#include "WaitFor.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "netcore/ClientManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"

using namespace std::chrono_literals;
using S = Settings::StrSetting;
using I = Settings::IntSetting;

namespace {

// A plain socket on 127.0.0.1: a listener, or a connection to one.
class PlainSocket
{
public:
    static std::unique_ptr<PlainSocket> listenOn(uint16_t port)
    {
        auto s = std::make_unique<PlainSocket>(listenLoopback(port));
        if (s->m_fd < 0)
            throw std::runtime_error("PlainSocket: listen");
        s->m_port = localPort(s->m_fd);
        fcntl(s->m_fd, F_SETFL, O_NONBLOCK);
        return s;
    }
    static bool canConnect(uint16_t port)
    {
        const int fd = connectLoopback(port);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    explicit PlainSocket(int fd) : m_fd(fd) {}
    ~PlainSocket()
    {
        if (m_accepted >= 0)
            ::close(m_accepted);
        ::close(m_fd);
    }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    uint16_t port() const { return m_port; }
    // Accepts one connection and collects what it sends.
    void poll()
    {
        if (m_accepted < 0) {
            m_accepted = ::accept(m_fd, nullptr, nullptr);
            if (m_accepted < 0)
                return;
            fcntl(m_accepted, F_SETFL, O_NONBLOCK);
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_accepted, buffer, sizeof buffer, 0)) > 0)
            m_received.append(buffer, size_t(n));
    }
    const std::string& received() const { return m_received; }

private:
    int m_fd;
    int m_accepted = -1;
    uint16_t m_port = 0;
    std::string m_received;
};

// Our nick as the hub session knows it, with the fake transfers.
class HubNickMediator : public FakePeerMediator
{
public:
    explicit HubNickMediator(HubClient& hub) : m_hub(hub) {}
    std::string getNick() override { return m_hub.getNick(); }

private:
    HubClient& m_hub;
};

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Files below `folder` whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                found.push_back(folder + "/" + entry->d_name);
        }
        closedir(dir);
    }
    return found;
}

class DCClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings* settings = Settings::getInstance();
        settings->setConfigPath(m_sandbox.path() + "/conf.xml");
        settings->set(S::BindAddress, "127.0.0.1");
        settings->set(S::HubHost, "127.0.0.1");
        settings->set(I::HubPort, m_hub.port());
        settings->set(S::ConnectionMode, "active");
        settings->set(S::ExternalIp, "127.0.0.1");
        settings->set(S::Nick, "tester");
        settings->set(I::TCPPort, 0);
        settings->set(I::EnableSendFilelist, 1);
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
    }

    void TearDown() override
    {
        ClientManager* manager = ClientManager::getInstance();
        if (m_dc)
            manager->removeClient(m_dc.get());
        if (m_hubClient)
            manager->removeClient(m_hubClient.get());
        pumpFor(20ms);
        m_dc.reset();
        m_hubClient.reset();
        manager->setPoller(nullptr);
    }

    void startHubClient()
    {
        m_hubClient = std::make_unique<HubClient>();
        HubClient::Timing timing;
        timing.firstMyINFO = {0, 10000};
        timing.afterConnectError = {0, 50000};
        timing.afterClose = {0, 50000};
        m_hubClient->setTiming(timing);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hubClient.get()));
    }
    void startDCClient(DCPeerMediator* mediator = nullptr)
    {
        m_dc = std::make_unique<RecordingClient>();
        m_dc->setMediator(mediator);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_dc.get()));
    }
    bool loggedIn() const
    {
        return m_hubClient && m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }

    void pump() { m_pump.pump(); }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return m_pump.waitUntil(done, deadline);
    }
    void pumpFor(std::chrono::milliseconds span) { m_pump.pumpFor(span); }

    Sandbox m_sandbox;
    TestHub m_hub;
    Poller m_poller;
    LoopPump m_pump {m_poller, {0, 2000}};
    std::unique_ptr<HubClient> m_hubClient;
    std::unique_ptr<RecordingClient> m_dc;
};

TEST_F(DCClientTest, busyPortFallsBackToAFreeOneAndANewListenerReplacesTheOld)
{
    auto busy = PlainSocket::listenOn(0);
    Settings::getInstance()->set(I::TCPPort, busy->port());
    startDCClient();
    const uint16_t first = m_dc->getPort();
    EXPECT_NE(first, busy->port());
    EXPECT_NE(first, DCClient::NoPort);
    EXPECT_TRUE(PlainSocket::canConnect(first));

    ASSERT_TRUE(m_dc->listen(0));
    const uint16_t second = m_dc->getPort();
    EXPECT_NE(second, first);
    EXPECT_TRUE(PlainSocket::canConnect(second));
    EXPECT_FALSE(PlainSocket::canConnect(first));
    EXPECT_EQ(m_dc->listeners().size(), 1u);
}

TEST_F(DCClientTest, passiveModeListensNowhere)
{
    Settings::getInstance()->set(S::ConnectionMode, "passive");
    startDCClient();
    EXPECT_EQ(m_dc->getPort(), DCClient::NoPort);
    EXPECT_TRUE(m_dc->listeners().empty());
}

// Not even a free port opens: the hub session goes passive.
TEST_F(DCClientTest, noListenerMakesTheHubSessionPassive)
{
    Settings::getInstance()->set(S::ConnectionMode, "auto");
    Settings::getInstance()->set(I::HubPort, 1);   // nothing listens there
    Settings::getInstance()->set(S::BindAddress, "192.0.2.1");   // no such local address
    startHubClient();
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Detecting);
    startDCClient();
    EXPECT_EQ(m_dc->getPort(), DCClient::NoPort);
    EXPECT_EQ(m_hubClient->getMode(), HubClient::Passive);
}

// The hub session's connection requests in active mode: $RevConnectToMe is answered with
// $ConnectToMe to our listener, and $ConnectToMe opens a peer connection that starts
// with our nick and lock.
TEST_F(DCClientTest, hubConnectRequestsUseThePeerListener)
{
    startHubClient();
    startDCClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    ASSERT_EQ(m_hubClient->getMode(), HubClient::Active);

    ASSERT_TRUE(m_hub.sendTo("tester", "$MyINFO $ALL alice $ $LAN(T3)\x01$$0$|$RevConnectToMe alice tester|"));
    const std::string expected = "$ConnectToMe alice 127.0.0.1:" + std::to_string(m_dc->getPort()) + "|";
    EXPECT_TRUE(waitUntil([&] { return m_hub.received(0).find(expected) != std::string::npos; })) << m_hub.received(0);

    auto peer = PlainSocket::listenOn(0);
    ASSERT_TRUE(m_hub.sendTo("tester", "$ConnectToMe tester 127.0.0.1:" + std::to_string(peer->port()) + "|"));
    EXPECT_TRUE(waitFor([&] { return peer->received().size() >= 50; }, 10s, [&] { pump(); peer->poll(); }));
    EXPECT_EQ(peer->received(), "$MyNick tester|$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|");
    EXPECT_EQ(m_dc->connectionCount(), 1u);

    // An address that is no address connects nowhere.
    ASSERT_TRUE(m_hub.sendTo("tester", "$ConnectToMe tester nowhere:411|$HubName done|"));
    ASSERT_TRUE(waitUntil([&] { return m_hubClient->getHubConnection()->getHubName() == "done"; }));
    EXPECT_EQ(m_dc->pendingConnectCount(), 0u);
}

// A $ConnectToMe flood that names a new address each time has us connect only so often
// in all, however many addresses it names.
TEST_F(DCClientTest, connectToMeFloodOverManyAddressesIsBoundedForAll)
{
    startHubClient();
    startDCClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    // Listening on every loopback address: each connect the flood causes lands here.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1024), 0);
    setNonBlocking(listener);
    const std::string port = std::to_string(localPort(listener));
    std::string flood;
    for (int i = 0; i < 4000; ++i)
        flood += "$ConnectToMe tester " + IpAddress(0x7F020001 + uint32_t(i % 2000), 0).toString(false) + ":" + port + "|";
    ASSERT_TRUE(m_hub.sendTo("tester", flood + "$HubName done|"));
    ASSERT_TRUE(waitUntil([&] { return m_hubClient->getHubConnection()->getHubName() == "done"; }));
    std::vector<int> accepted;
    auto acceptAll = [&] {
        for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;)
            accepted.push_back(fd);
    };
    // Every connect started has landed, and none waits to start.
    EXPECT_TRUE(waitUntil([&] {
        acceptAll();
        return m_dc->pendingConnectCount() == 0 && m_dc->queuedConnectCount() == 0;
    }));
    pumpFor(50ms);
    acceptAll();
    EXPECT_EQ(accepted.size(), DCClient::MaxConnectsPerMinute);
    for (int fd : accepted)
        ::close(fd);
    ::close(listener);
}

// Once a flood has spent the connects for all, the $ConnectToMe that answers our own
// request ($RevConnectToMe) still gets through: a few may follow each request, and those
// of the flood that meet no peer give their place back.
TEST_F(DCClientTest, theConnectWeAskedForGetsThroughAfterAFlood)
{
    startHubClient();
    startDCClient();
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    RefusingPort nobody;
    const std::string port = std::to_string(nobody.port());
    const auto floodAt = [&](uint32_t first, int count) {
        std::string flood;
        for (int i = 0; i < count; ++i)
            flood += "$ConnectToMe tester " + IpAddress(first + uint32_t(i), 0).toString(false) + ":" + port + "|";
        ASSERT_TRUE(m_hub.sendTo("tester", flood + "$HubName " + std::to_string(first) + "|"));
        ASSERT_TRUE(waitUntil([&] {
            return m_hubClient->getHubConnection()->getHubName() == std::to_string(first) &&
                   m_dc->pendingConnectCount() == 0 && m_dc->queuedConnectCount() == 0;
        }));
    };
    floodAt(0x7F030001, int(DCClient::MaxConnectsPerMinute) + 50);
    // Without a request of ours, nothing more gets through.
    auto unasked = PlainSocket::listenOn(0);
    ASSERT_TRUE(m_hub.sendTo("tester", "$ConnectToMe tester 127.0.0.1:" + std::to_string(unasked->port()) +
                                           "|$HubName unasked|"));
    ASSERT_TRUE(waitUntil([&] { return m_hubClient->getHubConnection()->getHubName() == "unasked"; }));
    EXPECT_EQ(m_dc->pendingConnectCount() + m_dc->connectionCount(), 0u);

    m_dc->expectConnect("peer");
    for (uint32_t i = 0; i < 2 * DCClient::ConnectsPerExpectation; ++i)
        ASSERT_NO_FATAL_FAILURE(floodAt(0x7F040001 + i, 1));

    auto peer = PlainSocket::listenOn(0);
    ASSERT_TRUE(m_hub.sendTo("tester", "$ConnectToMe tester 127.0.0.1:" + std::to_string(peer->port()) + "|"));
    EXPECT_TRUE(waitFor([&] { return peer->received().size() >= 50; }, 10s, [&] { pump(); peer->poll(); }));
    EXPECT_EQ(m_dc->connectionCount(), 1u);
}

class DCClientEiskaltTest : public DCClientTest
{
protected:
    void SetUp() override
    {
        if (!EiskaltPeer::isInstalled())
            GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
        DCClientTest::SetUp();
        if (const char* locale = userLocale())
            m_locale = std::make_unique<UserLocale>(locale);
        Settings::getInstance()->set(S::Nick, ourNick());
        startHubClient();
        m_mediator = std::make_unique<HubNickMediator>(*m_hubClient);
        startDCClient(m_mediator.get());
        ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));

        m_peer = std::make_unique<EiskaltPeer>(m_sandbox.path() + "/eiskalt", "peer");
        std::string why;
        ASSERT_TRUE(m_peer->waitReady(why, [this] { pump(); })) << why;
        // Plain NMDC peer connections: eiskaltdcpp requires TLS for them by default.
        m_peer->call("settings.getset", "{\"key\":\"RequireTLS\",\"value\":\"0\"}");
        m_onHub = "\"huburl\":" + EiskaltPeer::quote("dchub://127.0.0.1:" + std::to_string(m_hub.port()));
        m_peer->call("hub.add", "{" + m_onHub + ",\"enc\":\"\"}");
        ASSERT_TRUE(waitUntil([&] { return m_hub.isOnline("peer"); }, 20s)) << m_peer->log();
        // The peer must know us before it asks anything of us.
        std::string users;
        ASSERT_TRUE(waitUntil([&] {
            users = m_peer->call("hub.getusers", "{" + m_onHub + ",\"separator\":\";\"}");
            return users.find(ourNick()) != std::string::npos;
        }, 20s)) << users << Log::quote(m_hub.delivered(size_t(m_hub.indexOf("peer"))));
    }

    void TearDown() override
    {
        m_peer.reset();
        // The connections first (their uploads hold read handles of shared files), then
        // the share (its timer reaches the hub client), then the hub client.
        if (m_dc) {
            ClientManager::getInstance()->removeClient(m_dc.get());
            pumpFor(20ms);
            m_dc.reset();
        }
        if (ShareManager::peekInstance())
            ShareManager::destroyInstance();
        if (UploadManager::peekInstance())
            UploadManager::getInstance()->setPoller(nullptr);
        DCClientTest::TearDown();
        m_mediator.reset();
        m_locale.reset();
    }

    virtual std::string ourNick() const { return "tamsken_user"; }
    virtual const char* userLocale() const { return nullptr; }

    std::unique_ptr<UserLocale> m_locale;
    std::unique_ptr<HubNickMediator> m_mediator;
    std::unique_ptr<EiskaltPeer> m_peer;
    std::string m_onHub;
};

// eiskaltdcpp (passive) asks for our file list: $RevConnectToMe, our $ConnectToMe, its
// connection to our listener, the handshake and $ADCGET of files.xml.bz2; the list it
// stores is byte for byte the one we sent.
// A Russian user with a Cyrillic nick, and a peer of the same locale: both speak CP1251
// on the hub. The peer takes its hub code page from its locale, built here for it.
class DCClientEiskaltCyrillicTest : public DCClientEiskaltTest
{
protected:
    void SetUp() override
    {
        const std::string locales = m_sandbox.path() + "/locales";
        if (system(("mkdir -p " + locales + " && localedef -i ru_RU -f CP1251 " + locales +
                    "/ru_RU.CP1251 >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "localedef cannot build ru_RU.CP1251";
        // glibc's newlocale keeps its copy of LOCPATH for good: the engine's case locale
        // is made before the variable is set, so the leak check sees no such block.
        Text::toLowerChar(u'A');
        setenv("LOCPATH", locales.c_str(), 1);
        DCClientEiskaltTest::SetUp();
    }
    void TearDown() override
    {
        DCClientEiskaltTest::TearDown();
        unsetenv("LOCPATH");
    }
    std::string ourNick() const override { return "\xd0\xa2\xd0\xb0\xd0\xbc\xd1\x81\xd0\xba\xd0\xb5\xd0\xbd"; }
    const char* userLocale() const override { return "ru_RU.CP1251"; }
};

TEST_F(DCClientEiskaltTest, eiskaltdcppFetchesOurFileList)
{
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
        "<FileListing Version=\"1\" Base=\"/\" Generator=\"Tamsken\">\r\n"
        "\t<Directory Name=\"films\">\r\n"
        "\t\t<File Name=\"clip.avi\" Size=\"1000\" TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\"/>\r\n"
        "\t</Directory>\r\n</FileListing>\r\n";
    const std::string xmlPath = m_sandbox.writeFile("files.xml", xml);
    m_mediator->fileListBz2 = commandOutput("bzip2 -9 -c " + xmlPath);
    ASSERT_FALSE(m_mediator->fileListBz2.empty());

    m_peer->call("list.download", "{" + m_onHub + ",\"nick\":\"tamsken_user\"}");
    ASSERT_TRUE(waitUntil([&] { return m_mediator->happened("upload peer"); }, 20s)) << m_peer->log();
    const std::string listFolder = m_sandbox.path() + "/eiskalt/FileLists";
    std::vector<std::string> lists;
    ASSERT_TRUE(waitUntil([&] {
        lists = filesStartingWith(listFolder, "tamsken_user");
        return !lists.empty() && readWhole(lists[0]) == m_mediator->fileListBz2;
    }, 20s)) << m_peer->log();
    EXPECT_TRUE(m_dc->closed.empty() || m_dc->closed[0].rfind("peer: ", 0) == 0);
}

// Our $MyNick must name us as the hub does: with the nick in the hub's code page the
// peer recognises us and takes the list.
TEST_F(DCClientEiskaltCyrillicTest, eiskaltdcppFetchesTheListOfACyrillicNick)
{
    m_mediator->fileListBz2 = commandOutput("echo '<FileListing Version=\"1\"/>' | bzip2 -9 -c");
    ASSERT_FALSE(m_mediator->fileListBz2.empty());
    m_peer->call("list.download", "{" + m_onHub + ",\"nick\":" + EiskaltPeer::quote(ourNick()) + "}");
    const std::string listFolder = m_sandbox.path() + "/eiskalt/FileLists";
    ASSERT_TRUE(waitUntil([&] {
        // The peer names the file in its own locale's code page.
        const std::vector<std::string> lists = filesStartingWith(listFolder, "\xd2\xe0\xec\xf1\xea\xe5\xed");
        return !lists.empty() && readWhole(lists[0]) == m_mediator->fileListBz2;
    }, 20s)) << m_peer->log();
    EXPECT_NE(m_hub.received(size_t(m_hub.indexOf("\xd2\xe0\xec\xf1\xea\xe5\xed"))).find("$MyINFO $ALL \xd2\xe0\xec"),
              std::string::npos);
}

// We fetch a file that eiskaltdcpp shares, by its TTH: our $ConnectToMe, its connection,
// the handshake with us downloading, our $ADCGET and its $ADCSND with the data.
TEST_F(DCClientEiskaltTest, weFetchAChunkOfAFileEiskaltdcppShares)
{
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + "\n";
    const std::string path = m_sandbox.writeFile("peer-share/movie.txt", content);
    const std::string tthLine = commandOutput("rhash -p '%{TTH}' " + path);
    ASSERT_EQ(tthLine.size(), 39u) << tthLine;
    // eiskaltdcpp waits a minute before it hashes anything, unless told otherwise.
    m_peer->call("settings.getset", "{\"key\":\"HashingStartDelay\",\"value\":\"0\"}");
    m_peer->call("share.add", "{\"directory\":" + EiskaltPeer::quote(m_sandbox.path() + "/peer-share/") +
                                  ",\"virtname\":\"share\"}");
    m_peer->call("share.refresh");
    std::string shares;
    ASSERT_TRUE(waitUntil([&] {
        shares = m_peer->call("share.list", "{\"separator\":\";\"}");
        return shares.find(";share;") != std::string::npos && shares.find(";0 B;") == std::string::npos;
    }, 20s)) << shares;

    // A chunk from the middle of the file.
    FakeChunk chunk {tthLine, 1000, 5000, "", false};
    m_mediator->sources.insert("peer");
    m_mediator->downloads.insert(tthLine);
    m_mediator->nextChunk = &chunk;
    // The peer hashes its share in the background: until then it answers "File Not
    // Available" and we ask again.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!m_mediator->happened("complete") && std::chrono::steady_clock::now() < end) {
        const size_t closedBefore = m_dc->closed.size();
        ASSERT_TRUE(m_hubClient->requestConnection("peer"));
        waitUntil([&] { return m_mediator->happened("complete") || m_dc->closed.size() > closedBefore; }, 10s);
        pumpFor(200ms);
    }
    ASSERT_TRUE(m_mediator->happened("complete")) << m_peer->log();
    EXPECT_EQ(chunk.written, content.substr(1000, 5000));
    EXPECT_TRUE(m_hub.received(size_t(m_hub.indexOf("tamsken_user"))).find("$ConnectToMe peer 127.0.0.1:") !=
                std::string::npos);
}

// A hub that sends its user list only when asked, as the classic protocol has it: ten
// passive eiskaltdcpp users who were on it before us each fetch our file list. We answer
// a $RevConnectToMe only for users the hub listed to us, so the list must be asked for.
TEST_F(DCClientTest, passiveEiskaltUsersWhoCameBeforeUsFetchOurFileList)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    TestHub::Options options;
    options.listAtLogin = false;
    TestHub hub(options);
    Settings::getInstance()->set(I::HubPort, hub.port());
    const std::string onHub = "\"huburl\":" + EiskaltPeer::quote("dchub://127.0.0.1:" + std::to_string(hub.port()));
    constexpr int Users = 10;
    std::vector<std::unique_ptr<EiskaltPeer>> peers;
    for (int i = 0; i < Users; ++i)
        peers.push_back(std::make_unique<EiskaltPeer>(m_sandbox.path() + "/peer" + std::to_string(i), "peer" + std::to_string(i)));
    for (int i = 0; i < Users; ++i) {
        std::string why;
        ASSERT_TRUE(peers[i]->waitReady(why, [this] { pump(); })) << why;
        peers[i]->call("settings.getset", "{\"key\":\"RequireTLS\",\"value\":\"0\"}");
        peers[i]->call("hub.add", "{" + onHub + ",\"enc\":\"\"}");
    }
    for (int i = 0; i < Users; ++i)
        ASSERT_TRUE(waitUntil([&] { return hub.isOnline("peer" + std::to_string(i)); }, 60s)) << peers[i]->log();

    Settings::getInstance()->set(S::Nick, "tamsken_user");
    startHubClient();
    HubNickMediator mediator(*m_hubClient);
    mediator.fileListBz2 = commandOutput("echo '<FileListing Version=\"1\"/>' | bzip2 -9 -c");
    ASSERT_FALSE(mediator.fileListBz2.empty());
    startDCClient(&mediator);
    ASSERT_TRUE(waitUntil([&] { return loggedIn(); }));
    for (auto& peer : peers) {
        std::string users;
        ASSERT_TRUE(waitUntil([&] {
            users = peer->call("hub.getusers", "{" + onHub + ",\"separator\":\";\"}");
            return users.find("tamsken_user") != std::string::npos;
        }, 60s)) << users;
        peer->call("list.download", "{" + onHub + ",\"nick\":\"tamsken_user\"}");
    }
    for (int i = 0; i < Users; ++i) {
        const std::string listFolder = m_sandbox.path() + "/peer" + std::to_string(i) + "/FileLists";
        EXPECT_TRUE(waitUntil([&] {
            const std::vector<std::string> lists = filesStartingWith(listFolder, "tamsken_user");
            return !lists.empty() && readWhole(lists[0]) == mediator.fileListBz2;
        }, 120s)) << "peer" << i << ": " << peers[i]->log();
    }
    EXPECT_EQ(hub.countSent(size_t(hub.indexOf("tamsken_user")), "$GetNickList"), 1u);
    // The mediator goes with this test: the peer client before it.
    ClientManager::getInstance()->removeClient(m_dc.get());
    pumpFor(20ms);
    m_dc.reset();
}

// The engine's own upload side against a real peer: eiskaltdcpp fetches our share's
// file list, picks a file from it and downloads it from us through the upload manager.
TEST_F(DCClientEiskaltTest, eiskaltdcppDownloadsAFileFromOurShare)
{
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content += "frame " + std::to_string(i) + "\n";
    const std::string path = m_sandbox.writeFile("our-share/Films/Clip.avi", content);
    const TTHValue tth(commandOutput("rhash -p '%{TTH}' " + path));
    ASSERT_TRUE(tth.isValid());
    m_dc->setMediator(nullptr);   // the engine's share and upload manager
    UploadManager::getInstance()->setPoller(&m_poller);
    ShareManager* share = ShareManager::getInstance();
    share->start(&m_poller);
    ASSERT_TRUE(share->addShare("Films", Path(m_sandbox.path() + "/our-share/Films/", Path::Directory)));
    ASSERT_TRUE(waitUntil([&] { return share->getFileSize(tth) == int64_t(content.size()); }));

    m_peer->call("list.download", "{" + m_onHub + ",\"nick\":\"tamsken_user\"}");
    const std::string listFolder = m_sandbox.path() + "/eiskalt/FileLists";
    std::vector<std::string> lists;
    ASSERT_TRUE(waitUntil([&] {
        lists = filesStartingWith(listFolder, "tamsken_user");
        return !lists.empty() && readWhole(lists[0]) == *share->getFileListBz2();
    }, 20s)) << m_peer->log();
    const std::string list = EiskaltPeer::quote(lists[0].substr(listFolder.size() + 1));
    m_peer->call("list.open", "{\"filelist\":" + list + "}");
    const std::string target = m_sandbox.path() + "/peer-downloads";
    // The list loads on a thread of the peer's own: ask until it knows the file.
    std::string queued;
    ASSERT_TRUE(waitUntil([&] {
        queued = m_peer->call("list.downloadfile", "{\"target\":\"films\\\\clip.avi\",\"downloadto\":" +
                                                       EiskaltPeer::quote(target) + ",\"filelist\":" + list + "}");
        return queued.find("\"result\":0") != std::string::npos;
    }, 20s)) << queued;
    ASSERT_TRUE(waitUntil([&] { return readWhole(target + "/clip.avi") == content; }, 30s)) << m_peer->log();
    EXPECT_TRUE(waitUntil([&] { return UploadManager::getInstance()->getUploadCount() == 0; }));
}

} // namespace

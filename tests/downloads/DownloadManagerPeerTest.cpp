// Whole downloads over loopback from eiskaltdcpp-daemon, a real Direct Connect peer, found
// through a test hub: connect requests, the peer handshake, chunk requests, the finished
// file's move to its name and its verification.
#include "downloads/DownloadManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DownloadTestKit.h"
#include "EiskaltPeer.h"
#include "File.h"
#include "FullDisk.h"
#include "LoopPump.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "TestContent.h"
#include "Commands.h"
#include "Sandbox.h"
#include "SlidingCount.h"
#include "Settings.h"
#include "ShapedLoopback.h"
#include "TestHub.h"
#include "Tracker.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/udp/UDPClient.h"
#include "netcore/IpAddress.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "netcore/ClientManager.h"
#include "search/SearchManager.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace std::chrono_literals;
using I = Settings::IntSetting;

namespace {

class DownloadManagerPeerTest : public ::testing::Test
{
protected:
    // A rate in tc's words puts the whole test (hub, peers, engine) on a loopback of that
    // speed, in a network namespace of its own.
    explicit DownloadManagerPeerTest(const std::string& linkRate = std::string(), const std::string& mode = "active")
        : m_link(linkRate), m_mode(mode)
    {
    }

    void SetUp() override
    {
        if (!EiskaltPeer::isInstalled())
            GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
        ASSERT_EQ(m_link.error(), "");
        configureHubSession(m_hub.port(), m_mode, "tamsken_user", m_folder, m_box.path() + "/conf.xml");
        Settings* settings = Settings::getInstance();
        settings->set(I::TCPPort, 0);
        settings->set(I::UDPPort, 0);
        settings->set(I::DownloadMaxChunkSize, 262144);
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager* clients = ClientManager::getInstance();
        clients->setPoller(&m_poller);
        HubClient::Timing timing;
        timing.firstMyINFO = {0, 10000};
        timing.afterClose = {0, 50000};
        m_hubClient = std::make_unique<HubClient>();
        m_hubClient->setTiming(timing);
        ASSERT_TRUE(clients->addClient(m_hubClient.get()));
        m_udp = std::make_unique<UDPClient>();
        ASSERT_TRUE(clients->addClient(m_udp.get()));
        m_dc = std::make_unique<DCClient>();
        ASSERT_TRUE(clients->addClient(m_dc.get()));
        ASSERT_TRUE(m_pump.waitUntil([&] {
            return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
        }));
        ASSERT_EQ(m_hubClient->getMode(), m_mode == "passive" ? HubClient::Passive : HubClient::Active);
        m_manager = DownloadManager::getInstance();
    }

    void TearDown() override
    {
        m_peers.clear();
        ClientManager* clients = ClientManager::getInstance();
        if (m_dc)
            clients->removeClient(m_dc.get());
        m_pump.pumpFor(20ms);
        m_dc.reset();
        DownloadManager::destroyInstance();
        SearchManager::destroyInstance();
        if (m_udp)
            clients->removeClient(m_udp.get());
        if (m_hubClient)
            clients->removeClient(m_hubClient.get());
        m_pump.pumpFor(20ms);
        m_udp.reset();
        m_hubClient.reset();
        clients->setPoller(nullptr);
        Tracker::destroyInstance();
    }

    // A peer on the hub that shares `content` as movie.bin, hashed and ready to serve.
    void startPeer(const std::string& nick, const std::string& content)
    {
        startPeerSharing(nick, {{"movie.bin", content}});
    }
    // A peer on the hub that shares the files (name and content), hashed and ready to serve.
    void startPeerSharing(const std::string& nick, const std::vector<std::pair<std::string, std::string>>& files,
                          bool active = false)
    {
        const std::string share = m_box.path() + "/" + nick + "-share/";
        for (const auto& [name, content] : files)
            m_box.writeFile(nick + "-share/" + name, content);
        auto peer = std::make_unique<EiskaltPeer>(m_box.path() + "/" + nick, nick, active);
        std::string why;
        ASSERT_TRUE(peer->waitReady(why, [this] { m_pump.pump(); })) << why;
        ASSERT_TRUE(peer->shareAndJoin(share, m_hub.port(), "tamsken_user", [this] { m_pump.pump(); }, why))
            << why << peer->log() << m_hub.describe();
        ASSERT_TRUE(m_hub.isOnline(nick));
        m_peers.push_back(std::move(peer));
    }

    // Queues movie.bin with the nicks as its cached sources.
    void addMovie(const TTHValue& tth, size_t size, std::initializer_list<const char*> nicks)
    {
        for (const char* nick : nicks)
            m_manager->cacheSource(tth.toBase32(), nick);
        ASSERT_NE(m_manager->addDownloadAt(tth, size, "movie.bin", Download::Normal, Path(m_folder, Path::Directory),
                                           false),
                  nullptr);
    }
    TTHValue tthOf(const std::string& relative)
    {
        return TTHValue(rhashTTH(m_box.path() + "/" + relative));
    }
    bool waitForVerdict(const TTHValue& tth)
    {
        return m_pump.waitUntil([&] {
            const DownloadInfo* info = m_manager->findCompletedDownload(tth);
            return info && info->getStatus() != DownloadInfo::Status::VerifyingDownload;
        }, 120s);
    }
    std::string peerLogs() const
    {
        std::string logs;
        for (const auto& peer : m_peers)
            logs += peer->log();
        return logs;
    }

    ShapedLoopback m_link;
    std::string m_mode;
    DownloadFolders m_folders;
    const Sandbox& m_box = m_folders.box();
    std::string m_folder = m_folders.downloads();
    TestHub m_hub;
    Poller m_poller;
    LoopPump m_pump {m_poller};
    std::unique_ptr<HubClient> m_hubClient;
    std::unique_ptr<UDPClient> m_udp;
    std::unique_ptr<DCClient> m_dc;
    std::vector<std::unique_ptr<EiskaltPeer>> m_peers;
    DownloadManager* m_manager = nullptr;
};

// Search result -> source -> $ConnectToMe -> the peer connects -> chunks -> the file under
// its name, with the TTH the peer shares it under, and verified.
TEST_F(DownloadManagerPeerTest, downloadsAWholeFileFromEiskaltdcpp)
{
    const std::string content = makeContent(600000);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer", content));
    const TTHValue tth = tthOf("peer-share/movie.bin");
    ASSERT_TRUE(tth.isValid());

    m_manager->cacheSource(tth.toBase32(), "peer");
    Download* download = m_manager->addDownloadAt(tth, content.size(), "movie.bin", Download::Normal,
                                                  Path(m_folder, Path::Directory), false);
    ASSERT_NE(download, nullptr);
    m_manager->start(&m_poller);
    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();

    EXPECT_EQ(m_manager->findDownload(tth), nullptr);
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(tthOf("downloads/movie.bin"), tth);
    EXPECT_EQ(m_box.readFile("downloads/movie.bin"), content);
    EXPECT_FALSE(File::exists(m_folder + "movie.bin.part"));
    EXPECT_NE(m_hub.received(size_t(m_hub.indexOf("tamsken_user"))).find("$ConnectToMe peer 127.0.0.1:"),
              std::string::npos);
}

// Both peers connect before any chunk is asked for; one scheduling pass then gives each
// idle connection a chunk of its own, and the file is put together from both.
TEST_F(DownloadManagerPeerTest, downloadsFromTwoSourcesAtOnce)
{
    const std::string content = makeContent(900000);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer1", content));
    ASSERT_NO_FATAL_FAILURE(startPeer("peer2", content));
    const TTHValue tth = tthOf("peer1-share/movie.bin");
    ASSERT_TRUE(tth.isValid());

    Settings::getInstance()->set(I::DownloadMaxChunkSize, 0);   // no chunks yet
    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer1", "peer2"}));
    m_manager->start(&m_poller);
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_manager->isOnlineSource("peer1") && m_manager->isOnlineSource("peer2");
    }, 30s)) << peerLogs();

    Settings::getInstance()->set(I::DownloadMaxChunkSize, 131072);
    m_manager->scheduleAll();
    EXPECT_EQ(m_manager->getSources().getBusyCount(), 2u);
    std::set<std::string> carried;
    for (const char* nick : {"peer1", "peer2"}) {
        if (DCConnection* connection = m_manager->getSources().getConnection(nick)) {
            if (connection->getCurrentChunk())
                carried.insert(nick);
        }
    }
    EXPECT_EQ(carried.size(), 2u);

    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(tthOf("downloads/movie.bin"), tth);
}

// The download folder fills up (the file-size limit stands for it) while a peer on the
// unshaped loopback sends as fast as it can, chunks stored on the disk threads as in the
// engine: the download stops with the error, the bytes that wait for the disk stay those
// asked for before the refusal while the retries run, and once there is room it completes
// with the peer's bytes.
TEST_F(DownloadManagerPeerTest, aFullDiskHoldsTheDownloadInBoundedMemoryUntilThereIsRoom)
{
    const std::string content = makeContent(16 << 20);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer", content));
    const TTHValue tth = tthOf("peer-share/movie.bin");
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    auto disk = std::make_unique<FullDisk>(1 << 20);
    ASSERT_TRUE(disk->ok());
    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer"}));
    m_manager->start(&m_poller, timeval {0, 20000});   // a retry every 60 ms
    Download* download = m_manager->findDownload(tth);
    const VirtualFile& file = download->getHandle()->getFile();
    uint64_t most = 0;
    ASSERT_TRUE(m_pump.waitUntil([&] {
        most = std::max(most, bytesWaitingForDisk(file));
        return download->hasError();
    }, 60s)) << peerLogs();
    // Fifty retries' time: the peer would send most of the file meanwhile.
    m_pump.waitUntil([&] {
        most = std::max(most, bytesWaitingForDisk(file));
        return false;
    }, 3s);
    EXPECT_LE(most, 2u << 20) << "bytes waiting for the disk";
    EXPECT_TRUE(download->hasError());
    EXPECT_EQ(download->getPriority(), Download::Pause);

    disk.reset();
    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/movie.bin"), content);
    files->stopDiskWorker();
}

// We are passive and the source active: our $RevConnectToMe, its $ConnectToMe back, our
// connect. All the while hub members send us $ConnectToMe over 10,000 addresses, where
// everything we connect to is counted. The flood has spent the connects for all before we
// ask; the answer to our request still gets through and the file comes, and our connects
// stay within the bound in every true minute.
class PassiveFloodPeerTest : public DownloadManagerPeerTest,
                             public ::testing::WithParamInterface<std::pair<int, int>>
{
protected:
    PassiveFloodPeerTest() : DownloadManagerPeerTest(std::string(), "passive") {}

    // Flooding members on the hub, and a listener on every loopback address for what they
    // have us connect to.
    void startFlood(int members)
    {
        for (int i = 0; i < members; ++i) {
            const std::string nick = "flood" + std::to_string(i);
            m_flooders.push_back(std::make_unique<LoopbackPeer>(m_hub.port()));
            m_flooders.back()->send("$Key x|$ValidateNick " + nick + "|$MyINFO $ALL " + nick + " $ $LAN(T3)\x01$$0$|");
            ASSERT_TRUE(m_pump.waitUntil([&] { return m_hub.isOnline(nick); }));
        }
        m_target = listenLoopback(0, INADDR_ANY);
        ASSERT_GE(m_target, 0);
        // Connects come hundreds a second.
        ASSERT_EQ(::listen(m_target, 4096), 0);
        setNonBlocking(m_target);
        m_floodStart = std::chrono::steady_clock::now();
    }
    // Sends what is due at the rate, in turn from each member; accepts what came.
    void flood(int perSecond)
    {
        const auto elapsed = std::chrono::steady_clock::now() - m_floodStart;
        const auto due = size_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * perSecond / 1000);
        const std::string port = std::to_string(localPort(m_target));
        for (; m_sent < due; ++m_sent) {
            const IpAddress to(0x7F020001 + uint32_t(m_sent % 10000), 0);
            m_flooders[m_sent % m_flooders.size()]->send("$ConnectToMe tamsken_user " + to.toString(false) + ":" + port + "|");
        }
        for (int fd; (fd = ::accept(m_target, nullptr, nullptr)) >= 0;) {
            m_connects.push_back(std::chrono::steady_clock::now());
            ::close(fd);
        }
    }
    void TearDown() override
    {
        m_flooders.clear();
        if (m_target >= 0)
            ::close(m_target);
        DownloadManagerPeerTest::TearDown();
    }
    std::vector<std::unique_ptr<LoopbackPeer>> m_flooders;
    int m_target = -1;
    std::chrono::steady_clock::time_point m_floodStart;
    size_t m_sent = 0;
    std::vector<std::chrono::steady_clock::time_point> m_connects;
};

TEST_P(PassiveFloodPeerTest, theSourceWeAskedGetsThroughAConnectToMeFlood)
{
    // Named, not a structured binding: clang 14 cannot capture those in the lambdas below.
    const int members = GetParam().first;
    const int perSecond = GetParam().second;
    const std::string content = makeContent(600000);
    ASSERT_NO_FATAL_FAILURE(startPeerSharing("peer", {{"movie.bin", content}}, true));
    const TTHValue tth = tthOf("peer-share/movie.bin");
    ASSERT_NO_FATAL_FAILURE(startFlood(members));
    ASSERT_TRUE(m_pump.waitUntil([&] {
        flood(perSecond);
        return m_connects.size() >= DCClient::MaxConnectsPerMinute;
    })) << m_connects.size();

    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer"}));
    m_manager->start(&m_poller);
    EXPECT_TRUE(m_pump.waitUntil([&] {
        flood(perSecond);
        const DownloadInfo* info = m_manager->findCompletedDownload(tth);
        return info && info->getStatus() != DownloadInfo::Status::VerifyingDownload;
    }, 120s)) << peerLogs();
    const DownloadInfo* info = m_manager->findCompletedDownload(tth);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_LE(mostWithin(m_connects, std::chrono::minutes(1)), DCClient::MaxConnectsPerMinute + DCClient::MaxExpectedConnectsPerMinute);
    EXPECT_GT(m_sent, m_connects.size());
}

// Members flooding, and their $ConnectToMe a second.
INSTANTIATE_TEST_SUITE_P(Floods, PassiveFloodPeerTest,
                         ::testing::Values(std::make_pair(1, 20), std::make_pair(1, 200), std::make_pair(5, 200)));

// The link of a home user's peer: 1 Mbit/s, about 125 KB/s.
class SlowLinkPeerTest : public DownloadManagerPeerTest
{
protected:
    SlowLinkPeerTest() : DownloadManagerPeerTest("1mbit") {}

    // Waits for the verdict while watching `nick`'s source connection: every connection
    // it had, in order (a close for time would show as a second one).
    bool waitForVerdictWatching(const TTHValue& tth, const std::string& nick, std::vector<DCConnection*>& seen)
    {
        return m_pump.waitUntil([&] {
            DCConnection* now = m_manager->getSources().getConnection(nick);
            if (now && (seen.empty() || seen.back() != now))
                seen.push_back(now);
            const DownloadInfo* info = m_manager->findCompletedDownload(tth);
            return info && info->getStatus() != DownloadInfo::Status::VerifyingDownload;
        }, 120s);
    }
    size_t connectRequests(const std::string& nick)
    {
        const std::string sent = m_hub.received(size_t(m_hub.indexOf("tamsken_user")));
        const std::string request = "$ConnectToMe " + nick + " ";
        size_t count = 0;
        for (size_t at = sent.find(request); at != std::string::npos; at = sent.find(request, at + 1))
            ++count;
        return count;
    }
};

// Chunks that take seconds each at this speed: the one connection carries the whole file.
TEST_F(SlowLinkPeerTest, aSlowSourceKeepsItsConnectionForTheWholeFile)
{
    const std::string content = makeContent(2 * 1024 * 1024);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer", content));
    const TTHValue tth = tthOf("peer-share/movie.bin");
    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer"}));
    m_manager->start(&m_poller);
    std::vector<DCConnection*> seen;
    ASSERT_TRUE(waitForVerdictWatching(tth, "peer", seen)) << peerLogs();

    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(connectRequests("peer"), 1u);
}

// A source that goes silent in the middle of a chunk is dropped after the data time-out,
// and the rest of that chunk comes from the other source.
TEST_F(SlowLinkPeerTest, aSourceThatStopsSendingIsDroppedAndAnotherFinishesItsChunk)
{
    const std::string content = makeContent(768 * 1024);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer1", content));
    ASSERT_NO_FATAL_FAILURE(startPeer("peer2", content));
    const TTHValue tth = tthOf("peer1-share/movie.bin");
    m_dc->setDataTimeout({2, 0});
    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer1", "peer2"}));
    m_manager->start(&m_poller);

    // peer1 is half way through a chunk when it stops.
    DCConnection* stalled = nullptr;
    ASSERT_TRUE(m_pump.waitUntil([&] {
        DCConnection* connection = m_manager->getSources().getConnection("peer1");
        DownloadChunk* chunk = connection ? connection->getCurrentChunk() : nullptr;
        if (chunk && chunk->getFileChunk()->getFill() > 0 && !chunk->isFull())
            stalled = connection;
        return stalled != nullptr;
    }, 60s)) << peerLogs();
    m_peers[0]->pause();

    ASSERT_TRUE(m_pump.waitUntil([&] { return !m_manager->isOnlineSource("peer1"); }, 60s)) << peerLogs();
    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/movie.bin"), content);
}

// The .part deleted while the peer sends into it: the next flush finds it unlinked, and the
// download stops with the loss in its Error rather than writing on into a file that is
// gone; continued, it makes a new data file, fetches again what was lost and completes
// with the source's bytes.
TEST_F(SlowLinkPeerTest, aPartDeletedWhileWrittenIsFetchedAgainOnceContinued)
{
    const std::string content = makeContent(1024 * 1024);
    ASSERT_NO_FATAL_FAILURE(startPeer("peer", content));
    const TTHValue tth = tthOf("peer-share/movie.bin");
    ASSERT_NO_FATAL_FAILURE(addMovie(tth, content.size(), {"peer"}));
    m_manager->start(&m_poller);
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->findDownload(tth)->getWritten() > 0; }, 60s)) << peerLogs();
    File::deleteFile(m_folder + "movie.bin.part");

    Download* download = m_manager->findDownload(tth);
    ASSERT_TRUE(m_pump.waitUntil([&] { return download->hasError(); }, 60s)) << peerLogs();
    const std::string listed = m_manager->getDownloadsXml();
    EXPECT_NE(listed.find("<Error>Data file deleted"), std::string::npos) << listed;
    EXPECT_EQ(download->getPriority(), Download::Pause);
    EXPECT_FALSE(File::exists(m_folder + "movie.bin.part"));

    ASSERT_TRUE(m_manager->resumeDownload(tth));
    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/movie.bin"), content);
}

// The .part truncated behind the engine's back while the peer sends into it (to nothing, or
// to half of what it holds), or while the download is paused and its file closed: the loss
// shows in the Error with no continue, no byte past the cut is offered from the file (as
// /play and uploads send it), and continued, the download completes with the peer's bytes.
TEST_F(SlowLinkPeerTest, aTruncatedPartIsFetchedAgainNeverCompletedWithZeros)
{
    const struct
    {
        const char* name;
        bool half;
        bool paused;
    } cases[] = {
        {"to-0.bin", false, false},
        {"to-half.bin", true, false},
        {"paused-to-0.bin", false, true},
    };
    std::vector<std::pair<std::string, std::string>> shared;
    for (const auto& c : cases)
        shared.emplace_back(c.name, makeContent(400 * 1024, static_cast<uint32_t>(shared.size() * 100000)));
    ASSERT_NO_FATAL_FAILURE(startPeerSharing("peer", shared));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    m_manager->start(&m_poller);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& content = shared[i].second;
        const TTHValue tth = tthOf(std::string("peer-share/") + c.name);
        m_manager->cacheSource(tth.toBase32(), "peer");
        Download* download = m_manager->addDownloadAt(tth, content.size(), c.name, Download::Normal,
                                                      Path(m_folder, Path::Directory), false);
        ASSERT_NE(download, nullptr);
        ASSERT_TRUE(m_pump.waitUntil([&] { return download->getWritten() >= 96 * 1024; }, 60s)) << peerLogs();
        if (c.paused) {
            ASSERT_TRUE(m_manager->pauseDownload(tth));
            ASSERT_TRUE(m_pump.waitUntil([&] {
                return download->getChunkCount() == 0 && download->getHandle()->getFile().getStoringBytes() == 0;
            }, 60s));
            download->getHandle()->getFile().closeDataFile();   // pushed out by other downloads
        }
        const uint64_t cut = c.half ? download->getWritten() / 2 : 0;
        ASSERT_EQ(truncate((m_folder + c.name + ".part").c_str(), static_cast<off_t>(cut)), 0);

        ASSERT_TRUE(m_pump.waitUntil([&] { return download->hasError(); }, 60s)) << peerLogs();
        const std::string listed = m_manager->getDownloadsXml();
        EXPECT_NE(listed.find("<Error>Data file cut short"), std::string::npos) << listed;
        EXPECT_EQ(download->getPriority(), Download::Pause);
        EXPECT_LE(download->getWritten(), cut);
        _VirtualFileHandle* reader = files->duplicateHandle(download->getHandle());
        files->setReadOffset(reader, cut);
        EXPECT_EQ(reader->skipStored(content.size()), 0u);
        std::string bytes(4096, '\0');
        EXPECT_EQ(reader->read(&bytes[0], 4096), 0);
        files->closeHandle(reader);

        ASSERT_TRUE(m_manager->resumeDownload(tth));
        ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
        EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
        EXPECT_EQ(m_box.readFile(std::string("downloads/") + c.name), content);
    }
    files->stopDiskWorker();
}

// The engine's searches go to the hub on a clock the test moves, one timer step every
// 10 ms, while the test searches as the page would; the peer answers them.
class PageSearchPeerTest : public DownloadManagerPeerTest
{
protected:
    static constexpr int64_t T0 = 1700000000;
    static constexpr int64_t Slot = 31;   // a search's window (2 x 15 s) and a second

    void SetUp() override
    {
        DownloadManagerPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Settings::getInstance()->set(I::MinSearchInterval, 15);
        ASSERT_TRUE(m_pump.waitUntil([&] { return !m_hubClient->getExternalIp().empty(); }));
        m_searches = SearchManager::getInstance();
        m_searches->setClock([this] { return m_now; });
        m_searches->setTimerInterval({0, 10000});
        m_searches->start(&m_poller);
    }
    void TearDown() override
    {
        if (m_searches)
            m_searches->stop();
        DownloadManagerPeerTest::TearDown();
    }

    void pageSearch(const std::string& query) { m_searches->searchPassive("ANY", query, "tamsken_user"); }
    // Our "$Search" commands so far, in order.
    std::vector<std::string> searchesSent() const
    {
        return m_hub.commandsSent(size_t(m_hub.indexOf("tamsken_user")), "$Search ");
    }
    static bool isSourceSearch(const std::string& search, const TTHValue& tth)
    {
        return search.find("?9?TTH:" + tth.toBase32()) != std::string::npos;
    }
    // Waits until the hub has our `count`-th search.
    bool awaitSearches(size_t count)
    {
        const bool sent = m_pump.waitUntil([&] { return searchesSent().size() == count; });
        m_lastSend = std::chrono::steady_clock::now();
        return sent;
    }
    // Moves the clock to the end of slot `slot` and waits for the search it sends. The
    // peer, like DC++, ignores a searcher for two minutes once it sent more than 7
    // searches within 5 s: slots of the hub's minutes go out a second apart here too.
    bool sendSlot(int slot)
    {
        const auto due = m_lastSend + std::chrono::seconds(1);
        const auto now = std::chrono::steady_clock::now();
        if (now < due)
            m_pump.pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
        m_now = T0 + Slot * slot;
        return awaitSearches(size_t(slot) + 1);
    }
    Download* queue(const TTHValue& tth, const std::string& name, size_t size)
    {
        return m_manager->addDownloadAt(tth, size, name, Download::Normal, Path(m_folder, Path::Directory), false);
    }

    SearchManager* m_searches = nullptr;
    int64_t m_now = T0;
    std::chrono::steady_clock::time_point m_lastSend;
};

// Five files queued by magnet (no search of the user's first) while the page searches
// every 20 s, faster than the hub takes searches: each download's source search goes
// out within TurnAfter + 1 slots of the one before, finds the peer, and the file comes.
TEST_F(PageSearchPeerTest, downloadsQueuedWhileThePageKeepsSearchingFindTheirSourcesAndComplete)
{
    const std::vector<std::string> names = {"alpha.bin", "bravo.bin", "charlie.bin", "delta.bin", "echo.bin"};
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < names.size(); ++i)
        files.emplace_back(names[i], makeContent(150000 + 1000 * i, uint32_t(i)));
    ASSERT_NO_FATAL_FAILURE(startPeerSharing("peer", files));
    std::vector<TTHValue> hashes;
    for (const std::string& name : names)
        hashes.push_back(tthOf("peer-share/" + name));
    m_manager->start(&m_poller);

    pageSearch("page0");
    ASSERT_TRUE(awaitSearches(1));
    for (size_t i = 0; i < files.size(); ++i)
        ASSERT_NE(queue(hashes[i], names[i], files[i].second.size()), nullptr);

    constexpr int Turn = SearchRequestList::TurnAfter + 1;
    const int slots = int(names.size()) * Turn;
    std::vector<int> sourceSlots;
    int pageSearches = 1;
    for (int slot = 1; slot <= slots; ++slot) {
        for (; 20 * pageSearches <= Slot * slot; ++pageSearches)
            pageSearch("page" + std::to_string(pageSearches));
        ASSERT_TRUE(sendSlot(slot)) << slot;
        const std::string sent = searchesSent().back();
        for (size_t i = 0; i < hashes.size(); ++i) {
            if (!isSourceSearch(sent, hashes[i]))
                continue;
            sourceSlots.push_back(slot);
            EXPECT_EQ(sourceSlots.size(), i + 1) << "out of turn: " << sent;
            // The search owns the answers of its window, which the clock leaves open
            // until the peer's answer made the source.
            ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->getSourceCount(hashes[i]) == 1; }))
                << names[i] << peerLogs();
        }
    }
    ASSERT_EQ(sourceSlots, (std::vector<int> {Turn, 2 * Turn, 3 * Turn, 4 * Turn, 5 * Turn}));
    for (size_t i = 0; i < hashes.size(); ++i) {
        ASSERT_TRUE(waitForVerdict(hashes[i])) << names[i] << peerLogs();
        EXPECT_EQ(m_manager->findCompletedDownload(hashes[i])->getStatus(), DownloadInfo::Status::DownloadValid);
        EXPECT_EQ(m_box.readFile("downloads/" + names[i]), files[i].second);
    }
}

// The page's search for "alpha" finds the queued alpha.bin at the peer: the download takes
// the peer as its source and completes while its own source search is still queued
// behind the page's.
TEST_F(PageSearchPeerTest, aPageSearchThatFindsAQueuedFileGivesTheDownloadItsSource)
{
    const std::string content = makeContent(300000);
    ASSERT_NO_FATAL_FAILURE(startPeerSharing("peer", {{"alpha.bin", content}}));
    const TTHValue tth = tthOf("peer-share/alpha.bin");
    m_manager->start(&m_poller);

    pageSearch("nothing");
    ASSERT_TRUE(awaitSearches(1));
    ASSERT_NE(queue(tth, "alpha.bin", content.size()), nullptr);
    pageSearch("alpha");
    ASSERT_TRUE(sendSlot(1));
    EXPECT_NE(searchesSent().back().find("?1?alpha"), std::string::npos) << searchesSent().back();

    ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->getSourceCount(tth) == 1; })) << peerLogs();
    ASSERT_TRUE(waitForVerdict(tth)) << peerLogs();
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/alpha.bin"), content);
    for (const std::string& search : searchesSent())
        EXPECT_FALSE(isSourceSearch(search, tth)) << search;
}

}   // namespace

#include "downloads/DownloadManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <csignal>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DownloadTestKit.h"
#include "File.h"
#include "FullDisk.h"
#include "Log.h"
#include "LoopPump.h"
#include "LoopbackSocket.h"
#include "OpenFds.h"
#include "Sanitizers.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "Poller.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TestHub.h"
#include "Tracker.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktTransaction.h"
#include "XmlStreamWriter.h"
#include "clients/dc/DCClient.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/udp/UDPClient.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "downloads/DownloadList.h"
#include "downloads/ListJournal.h"
#include "downloads/ListStore.h"
#include "downloads/VerifyDownloadTask.h"
#include "netcore/ClientManager.h"
#include "search/SearchManager.h"
#include "search/SearchResult.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "StuckDisk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"
#include "virtualfile/_VirtualFileHandle.h"
#include "virtualfile/VirtualFile.h"

using namespace std::chrono_literals;

namespace {

const TTHValue HashA(std::string(38, 'A') + "Q");
const TTHValue HashB(std::string(38, 'B') + "Q");
const TTHValue HashC(std::string(38, 'C') + "Q");

// The manager with a hub session (searches go through it) and the engine's folders in a
// sandbox of the test's own.
class DownloadManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configureHubSession(m_hub.port(), "passive", "tester", m_folder, m_box.path() + "/conf.xml");
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
        HubClient::Timing timing;
        timing.firstMyINFO = {0, 10000};
        timing.afterClose = {0, 50000};
        m_hubClient = std::make_unique<HubClient>();
        m_hubClient->setTiming(timing);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hubClient.get()));
        m_manager = DownloadManager::getInstance();
    }

    void TearDown() override
    {
        DownloadManager::destroyInstance();
        SearchManager::destroyInstance();
        ClientManager::getInstance()->removeClient(m_hubClient.get());
        m_pump.pumpFor(20ms);
        m_hubClient.reset();
        ClientManager::getInstance()->setPoller(nullptr);
        Tracker::destroyInstance();
    }

    Path folder() const { return Path(m_folder, Path::Directory); }
    Download* add(const TTHValue& tth, const std::string& name, int32_t priority = Download::Normal)
    {
        return m_manager->addDownloadAt(tth, 100000, name, priority, folder(), false);
    }
    // An answer to a search, as the hub session or the UDP client make it.
    static SearchResult searchResult(const std::string& nick, const std::string& path, uint64_t size, const TTHValue& tth)
    {
        SearchResult result;
        result.setKind(SearchResult::File);
        result.setNick(nick);
        result.setPath(path);
        result.setSize(static_cast<int64_t>(size));
        result.setTTH(tth);
        return result;
    }

    // Fills the download's next chunk as if a peer had sent it.
    static uint64_t fillOneChunk(Download* download)
    {
        DownloadChunk* chunk = download->createChunk();
        EXPECT_NE(chunk, nullptr);
        const std::string bytes(chunk->getSize(), 'x');
        EXPECT_TRUE(chunk->write(bytes.data(), bytes.size(), timeval {1, 0}));
        const uint64_t size = chunk->getSize();
        download->onChunkDone(chunk);
        return size;
    }
    static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    // Bytes that change along the file: a chunk from the wrong offset never matches.
    static std::string patterned(size_t size, int period = 23)
    {
        std::string content(size, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % static_cast<size_t>(period));
        return content;
    }
    // The rest of the chunk from `content`, as a source sends it, then handed back.
    void deliver(const std::string& content, DownloadChunk* chunk)
    {
        const std::string part = content.substr(chunk->getOffset() + chunk->getFill(), chunk->getSize() - chunk->getFill());
        EXPECT_TRUE(chunk->write(part.data(), part.size(), timeval {1, 0}));
        m_manager->abortChunk(chunk);
    }
    // The variables of every "p2p/download/remove" event queued so far, oldest first.
    static std::vector<std::map<std::string, std::string>> removeEvents()
    {
        std::vector<std::map<std::string, std::string>> events;
        EXPECT_TRUE(waitEngineEventsStored());
        SQLiteHandler reader(dataPath + "lirna-tracking.db");
        for (YktTransaction* row : reader.loadTransactions()) {
            if (row->getEvent()->getEventName() == "p2p/download/remove")
                events.push_back(row->getEvent()->getEventParams());
            delete row;
        }
        return events;
    }

    // The nicks of every "$RevConnectToMe" our session sent the hub, in order.
    std::vector<std::string> connectRequests() const
    {
        std::vector<std::string> nicks;
        const std::string all = m_hub.received(0);
        const std::string command = "$RevConnectToMe tester ";
        for (size_t at = all.find(command); at != std::string::npos; at = all.find(command, at + 1))
            nicks.push_back(all.substr(at + command.size(), all.find('|', at) - at - command.size()));
        return nicks;
    }

    DownloadFolders m_folders;
    const Sandbox& m_box = m_folders.box();
    std::string m_folder = m_folders.downloads();
    TestHub m_hub;
    Poller m_poller;
    LoopPump m_pump {m_poller};
    std::unique_ptr<HubClient> m_hubClient;
    DownloadManager* m_manager = nullptr;
};

TEST_F(DownloadManagerTest, addingAvoidsNamesInUseAndSearchesForSources)
{
    m_box.writeFile("downloads/film.avi.part", "old");
    m_box.writeFile("downloads/film(1).avi", "older");
    Download* download = add(HashA, "film.avi");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->getName(), "film(2).avi");
    EXPECT_EQ(download->getDataPath().getNativePath(), m_folder + "film(2).avi.part");
    EXPECT_EQ(m_manager->findDownload(HashA), download);
    // No source yet: a search by TTH is queued for it.
    EXPECT_FALSE(download->getSearchId().empty());
    EXPECT_NE(SearchManager::getInstance()->getSearchState(download->getSearchId()), SearchManager::Unknown);

    const std::string xml = m_manager->getDownloadsXml();
    EXPECT_TRUE(contains(xml, "<TTH>" + HashA.toBase32() + "</TTH>")) << xml;
    EXPECT_TRUE(contains(xml, "<FileName>film(2).avi</FileName>")) << xml;
    EXPECT_TRUE(contains(xml, "<Priority>normal</Priority>")) << xml;
    EXPECT_TRUE(contains(xml, "<Sources>0</Sources>")) << xml;
}

// The web page asks for the queue every second: its document walks the search queue
// once, not once for each download.
TEST_F(DownloadManagerTest, theQueueDocumentWalksTheSearchQueueOnce)
{
    constexpr int Downloads = 300;
    auto hashOf = [](int i) {
        return TTHValue(std::string(36, 'D') + char('A' + i / 676) + char('A' + i / 26 % 26) + char('A' + i % 26));
    };
    for (int i = 0; i < Downloads; ++i) {
        const TTHValue tth = hashOf(i);
        ASSERT_NE(add(tth, "file" + std::to_string(i) + ".avi"), nullptr);
    }
    const SearchRequestList& searches = SearchManager::getInstance()->getQueue();
    ASSERT_EQ(searches.size(), static_cast<size_t>(Downloads));
    const uint64_t before = searches.getVisitedCount();
    const std::string xml = m_manager->getDownloadsXml();
    EXPECT_LE(searches.getVisitedCount() - before, static_cast<uint64_t>(2 * Downloads));
    // The last search waits behind all the others.
    const Download* last = m_manager->findDownload(hashOf(Downloads - 1));
    const uint64_t wait = SearchManager::getInstance()->getWaitTime(last->getSearchId());
    EXPECT_GT(wait, 0u);
    EXPECT_TRUE(contains(xml, "<WaitTime>" + std::to_string(wait) + "</WaitTime>")) << wait;
}

// Recently cached nicks become sources at once; an old entry is dropped.
TEST_F(DownloadManagerTest, cachedSourcesYoungerThanFiveMinutesAreTaken)
{
    m_manager->cacheSource(HashA.toBase32(), "alice");
    m_manager->cacheSource(HashA.toBase32(), "bob");
    m_manager->cacheSource(HashA.toBase32(), "alice");
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(m_manager->getSourceCount(HashA), 2u);
    EXPECT_TRUE(m_manager->isKnownSource("bob"));
    EXPECT_FALSE(m_manager->isOnlineSource("bob"));
    EXPECT_TRUE(download->getSearchId().empty());
}

// Paused downloads sort last and end the pass: they neither search nor connect.
TEST_F(DownloadManagerTest, aPausedDownloadEndsTheSchedulingPass)
{
    m_manager->cacheSource(HashA.toBase32(), "alice");
    m_manager->cacheSource(HashB.toBase32(), "bob");
    Download* paused = add(HashB, "b.avi", Download::Pause);
    Download* low = add(HashA, "a.avi", Download::Low);
    ASSERT_TRUE(paused && low);
    ASSERT_TRUE(paused->getSearchId().empty() && low->getSearchId().empty());
    EXPECT_EQ(*m_manager->getQueue().begin(), low);
    m_manager->scheduleAll();
    EXPECT_FALSE(low->getSearchId().empty());
    EXPECT_TRUE(paused->getSearchId().empty());
}

// Of 15 sources, a pass asks the hub for 10 in turn; the next pass (more than 20 s later)
// goes on with the nick after the last one asked for.
TEST_F(DownloadManagerTest, connectPassesAskForTenSourcesInTurn)
{
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    for (int i = 1; i <= 15; ++i)
        m_manager->cacheSource(HashA.toBase32(), "nick" + std::to_string(i));
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    m_manager->scheduleAll();   // the first step searches
    m_manager->scheduleAll();
    m_manager->scheduleAll();   // too soon for another pass
    const auto requested = [&] { return connectRequests(); };
    ASSERT_TRUE(m_pump.waitUntil([&] { return requested().size() >= 10; })) << m_hub.received(0);
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i)
        expected.push_back("nick" + std::to_string(i));
    EXPECT_EQ(requested(), expected);

    download->setConnectPassTime(download->getConnectPassTime() - 21);
    m_manager->scheduleAll();
    for (int i : {11, 12, 13, 14, 15, 1, 2, 3, 4, 5})
        expected.push_back("nick" + std::to_string(i));
    ASSERT_TRUE(m_pump.waitUntil([&] { return requested().size() >= 20; })) << m_hub.received(0);
    m_pump.pumpFor(20ms);
    EXPECT_EQ(requested(), expected);
}

// A pass made before the hub has added us asks nothing (the hub would drop it) and is
// not spent: the first pass after it asks at once, not a pass spacing later.
TEST_F(DownloadManagerTest, aPassBeforeTheHubAddedUsIsNotSpent)
{
    m_manager->cacheSource(HashA.toBase32(), "alice");
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    m_manager->scheduleAll();   // the first step searches
    m_manager->scheduleAll();   // no hub session yet
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    EXPECT_TRUE(connectRequests().empty());
    m_manager->scheduleAll();
    ASSERT_TRUE(m_pump.waitUntil([&] { return connectRequests().size() == 1; })) << m_hub.received(0);
    EXPECT_EQ(connectRequests(), std::vector<std::string> {"alice"});
}

// Two passive users cannot connect: a source that told us it is passive (its own
// $RevConnectToMe) is not asked again while we are passive, and a download whose every
// source is so says why it waits.
TEST_F(DownloadManagerTest, passiveSourcesOfAPassiveUserAreNotAskedAndTheDownloadSaysWhy)
{
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    m_manager->cacheSource(HashA.toBase32(), "alice");
    m_manager->cacheSource(HashA.toBase32(), "bob");
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    // Both are users the hub lists.
    ASSERT_TRUE(m_hub.sendTo("tester", "$NickList alice$$bob$$|$RevConnectToMe alice tester|"));
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_hubClient->isUnreachablePeer("alice"); }));
    m_manager->scheduleAll();   // the first step searches
    m_manager->scheduleAll();
    ASSERT_TRUE(m_pump.waitUntil([&] { return connectRequests().size() == 1; })) << m_hub.received(0);
    EXPECT_EQ(connectRequests(), std::vector<std::string> {"bob"});
    EXPECT_FALSE(contains(m_manager->getDownloadsXml(), "<State>"));

    ASSERT_TRUE(m_hub.sendTo("tester", "$RevConnectToMe bob tester|"));
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_hubClient->isUnreachablePeer("bob"); }));
    download->setConnectPassTime(download->getConnectPassTime() - 21);
    m_manager->scheduleAll();
    m_pump.pumpFor(50ms);
    EXPECT_EQ(connectRequests().size(), 1u);
    EXPECT_TRUE(contains(m_manager->getDownloadsXml(), "<State>PassiveSources</State>")) << m_manager->getDownloadsXml();
}

TEST_F(DownloadManagerTest, pauseResumeAndPriorities)
{
    Download* a = add(HashA, "a.avi");
    Download* b = add(HashB, "b.avi", Download::High);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(m_manager->pauseDownload(HashC));
    EXPECT_FALSE(m_manager->pauseDownload(HashB));   // high keeps running
    EXPECT_TRUE(m_manager->pauseDownload(HashA));
    EXPECT_EQ(a->getPriority(), Download::Pause);
    EXPECT_TRUE(contains(m_manager->getDownloadsXml(), "<Priority>pause</Priority>"));

    EXPECT_TRUE(m_manager->resumeDownload(HashA));
    EXPECT_EQ(a->getPriority(), Download::Normal);
    m_manager->setDownloadPriority(HashA, Download::Low);
    EXPECT_TRUE(m_manager->resumeDownload(HashA));   // not paused: unchanged
    EXPECT_EQ(a->getPriority(), Download::Low);

    m_manager->pauseAll();
    EXPECT_EQ(a->getPriority(), Download::Pause);
    EXPECT_EQ(b->getPriority(), Download::High);
    m_manager->resumeAll();
    EXPECT_EQ(a->getPriority(), Download::Normal);

    // An upload of a queued file lowers its download, even a high one.
    UploadManager::getInstance()->fire(&UploadManagerListener::onUploadFinished, false, HashB);
    EXPECT_EQ(b->getPriority(), Download::Low);
}

// A search that still waits is replaced at the new level; pausing drops it, and resuming
// searches again.
TEST_F(DownloadManagerTest, priorityChangeRequeuesAWaitingSearch)
{
    Download* a = add(HashA, "a.avi");
    Download* b = add(HashB, "b.avi");
    ASSERT_TRUE(a && b);
    SearchManager* searches = SearchManager::getInstance();
    const std::string waiting = b->getSearchId();
    ASSERT_EQ(searches->getSearchState(waiting), SearchManager::Queued);
    m_manager->setDownloadPriority(HashB, Download::High);
    EXPECT_EQ(searches->getSearchState(waiting), SearchManager::Unknown);
    EXPECT_NE(b->getSearchId(), waiting);
    EXPECT_NE(searches->getSearchState(b->getSearchId()), SearchManager::Unknown);

    ASSERT_TRUE(m_manager->pauseDownload(HashA));
    EXPECT_TRUE(a->getSearchId().empty());
    ASSERT_TRUE(m_manager->resumeDownload(HashA));
    m_manager->scheduleAll();
    EXPECT_FALSE(a->getSearchId().empty());
}

TEST_F(DownloadManagerTest, deletingRemovesThePartFileAndTheSideFile)
{
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    fillOneChunk(download);
    const std::string part = download->getDataPath().getNativePath();
    ASSERT_TRUE(File::exists(part));
    std::ostringstream percent;
    percent << double(download->getDownloaded()) / 100000.0 * 100.0;
    const std::string received = std::to_string(download->getDownloaded());
    m_manager->deleteDownload(HashA);
    const auto events = removeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("urn"), HashA.toBase32());
    EXPECT_EQ(events[0].at("reason"), "1");
    EXPECT_EQ(events[0].at("tth_equal"), "0");
    EXPECT_EQ(events[0].at("peers"), "0");
    EXPECT_EQ(events[0].at("rx_bytes"), received);
    EXPECT_EQ(events[0].at("percent"), percent.str());
    EXPECT_EQ(m_manager->findDownload(HashA), nullptr);
    EXPECT_FALSE(File::exists(part));
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(HashA)));
    m_manager->deleteDownload(HashA);   // absent: nothing
}

// Out of descriptors, an add queues nothing (no download, no data file, no list entry)
// and the caller hears why; once descriptors are back the same add goes through.
TEST_F(DownloadManagerTest, anAddWithoutRoomForItsDataFileQueuesNothingAndSaysWhy)
{
#if QUARN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openFdCount() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(0)) >= 0;)
        hogs.push_back(fd);
    std::string why;
    Download* refused = m_manager->addDownloadAt(HashA, 100000, "film.avi", Download::Normal, folder(), false, &why);
    for (int fd : hogs)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(why.find("Too many open files"), std::string::npos) << why;
    EXPECT_EQ(m_manager->findDownload(HashA), nullptr);
    EXPECT_FALSE(File::exists(m_folder + "film.avi.part"));
    EXPECT_FALSE(contains(m_manager->getDownloadsXml(), HashA.toBase32()));
    EXPECT_EQ(VirtualFileManager::getInstance()->findEntry(HashA), nullptr);

    why.clear();
    Download* added = m_manager->addDownloadAt(HashA, 100000, "film.avi", Download::Normal, folder(), false, &why);
    ASSERT_NE(added, nullptr) << why;
    EXPECT_FALSE(added->hasError());
    EXPECT_TRUE(File::exists(m_folder + "film.avi.part"));
}

// A download removed or left at the manager's end with chunks in flight gives their bytes
// back: the far-source budget counts only chunks that exist.
TEST_F(DownloadManagerTest, removedDownloadsGiveBackTheBytesOfTheirChunksInFlight)
{
    ASSERT_EQ(DownloadChunk::getBytesInFlight(), 0u);
    Download* gone = add(HashA, "gone.avi");
    Download* kept = add(HashB, "kept.avi");
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(kept, nullptr);
    for (Download* download : {gone, gone, kept})
        ASSERT_NE(download->createChunk(), nullptr);
    const uint64_t keptBytes = (*kept->getChunks().begin())->getSize();
    ASSERT_GT(DownloadChunk::getBytesInFlight(), keptBytes);
    m_manager->deleteDownload(HashA);
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), keptBytes);
    DownloadManager::destroyInstance();
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), 0u);
}

TEST_F(DownloadManagerTest, aSecondStreamDownloadReplacesTheFirst)
{
    Download* first = m_manager->addDownloadAt(HashA, 5000, "a.mp4", Download::High, Path(), true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(m_manager->getMemoryOnlyDownload(), first);
    Download* second = m_manager->addDownloadAt(HashB, 5000, "b.mp4", Download::High, Path(), true);
    EXPECT_EQ(m_manager->getMemoryOnlyDownload(), second);
    EXPECT_EQ(m_manager->findDownload(HashA), nullptr);
    EXPECT_EQ(m_manager->findDownload(HashB), second);
    ASSERT_EQ(removeEvents().size(), 1u);
    EXPECT_EQ(removeEvents()[0].at("reason"), "2");
    // Listed by the API, never written to the queue file.
    EXPECT_TRUE(contains(m_manager->getDownloadsXml(), HashB.toBase32()));
    m_manager->stop();
    m_manager->start(&m_poller);
    m_manager->stop();
    EXPECT_FALSE(contains(m_box.readFile("data/Incomplete/downloads.xml"), HashB.toBase32()));
}

// The queue, its sources and what was already written survive a restart; the download
// goes on after the chunks it has.
TEST_F(DownloadManagerTest, queueSurvivesARestartAndResumesFromTheSideFile)
{
    Download* download = add(HashA, "a.avi", Download::Low);
    ASSERT_NE(download, nullptr);
    m_manager->getSources().addSource(HashA, "alice");
    const uint64_t written = fillOneChunk(download);
    m_manager->getQueue();
    m_manager->start(&m_poller);
    m_manager->stop();
    DownloadManager::destroyInstance();
    EXPECT_TRUE(File::exists(VirtualFileSerializer::getPath(HashA)));

    m_manager = DownloadManager::getInstance();
    Download* again = m_manager->findDownload(HashA);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getName(), "a.avi");
    EXPECT_EQ(again->getPriority(), Download::Low);
    EXPECT_EQ(again->getWritten(), written);
    EXPECT_EQ(m_manager->getSourceCount(HashA), 1u);
    DownloadChunk* next = again->createChunk();
    ASSERT_NE(next, nullptr);
    EXPECT_GE(next->getOffset(), written);
    again->abortChunk(next);
}

// Every state that a stop (or a kill) can leave a finishing download in is finished at
// the next start: renamed, listed once as completed and verified; never downloaded again
// and never thrown away.
TEST_F(DownloadManagerTest, finishingResumesFromWhereAStopLeftIt)
{
    struct Case
    {
        const char* name;
        bool renamed;    // the data is under the final name already
        bool queued;     // downloads.xml lists it
        bool completed;  // completed.xml lists it
    };
    const Case cases[] = {
        {"claimed, not renamed", false, true, false},
        {"renamed, lists not saved", true, true, false},
        {"in both lists", true, true, true},
        {"listed, not verified", true, false, true},
    };
    DownloadManager::destroyInstance();
    std::string queue;
    std::string completed;
    std::vector<TTHValue> hashes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string content(60000 + i, static_cast<char>('a' + i));
        const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/" + name, content), Path::File));
        hashes.push_back(tth);
        const std::string size = std::to_string(content.size());
        m_box.writeFile(std::string("downloads/") + name + (cases[i].renamed ? "" : ".part"), content);
        m_box.writeFile("data/Incomplete/" + tth.toBase32() + ".xml",
                        "<File tth=\"" + tth.toBase32() + "\"><Size>" + size + "</Size><Chunks><Chunk offset=\"0\" size=\"" +
                            size + "\"/></Chunks></File>");
        const std::string attributes = "tth=\"" + tth.toBase32() + "\" size=\"" + size + "\" path=\"" + m_folder +
                                       "\" name=\"" + name + "\"";
        if (cases[i].queued)
            queue += "<Download " + attributes + " temp=\"" + m_folder + name + ".part\" priority=\"normal\" time_sec=\"1\" time_usec=\"0\"><Sources/></Download>";
        if (cases[i].completed)
            completed += "<Download " + attributes + " time_sec=\"1\" time_usec=\"0\"/>";
    }
    m_box.writeFile("data/Incomplete/downloads.xml", "<Downloads>" + queue + "</Downloads>");
    m_box.writeFile("data/completed.xml", "<Downloads>" + completed + "</Downloads>");

    m_manager = DownloadManager::getInstance();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        EXPECT_EQ(m_manager->findDownload(hashes[i]), nullptr) << cases[i].name;
        const DownloadInfo* info = m_manager->findCompletedDownload(hashes[i]);
        ASSERT_NE(info, nullptr) << cases[i].name;
        EXPECT_EQ(info->getName(), name) << cases[i].name;
        EXPECT_EQ(m_box.readFile("downloads/" + name), m_box.readFile("source/" + name)) << cases[i].name;
        EXPECT_FALSE(File::exists(m_folder + name + ".part")) << cases[i].name;
    }
    EXPECT_EQ(DownloadList::readStored().count(hashes[0]), 0u);

    // Verified once the manager runs; the side files that marked them go.
    m_manager->start(&m_poller);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(m_pump.waitUntil([&] {
            const DownloadInfo* info = m_manager->findCompletedDownload(hashes[i]);
            return info && info->getStatus() == DownloadInfo::Status::DownloadValid;
        })) << cases[i].name;
        EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(hashes[i]))) << cases[i].name;
    }
    const std::string xml = m_box.readFile("data/completed.xml");
    for (const TTHValue& tth : hashes)
        EXPECT_EQ(xml.find(tth.toBase32()), xml.rfind(tth.toBase32())) << xml;
}

// Completes the download's chunks (through the manager, as a transfer that ends does)
// until the one that ends the file; that one is returned unfilled.
DownloadChunk* fillAllButTheLastChunk(DownloadManager* manager, Download* download)
{
    for (;;) {
        DownloadChunk* chunk = download->createChunk();
        if (!chunk || chunk->getOffset() + chunk->getSize() == download->getSize())
            return chunk;
        const std::string bytes(chunk->getSize(), 'x');
        EXPECT_TRUE(chunk->write(bytes.data(), bytes.size(), timeval {1, 0}));
        manager->abortChunk(chunk);
    }
}

// The last chunk fails to store (the file-size limit stands for a full disk): the download
// is not complete, keeps the chunk and its side file, shows the error and is paused. It
// finishes when the chunk can be stored: on resume, or by itself a few seconds later.
TEST_F(DownloadManagerTest, aLastChunkThatCannotBeStoredWaitsForRoom)
{
    const std::string content(100000, 'x');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    m_manager->start(&m_poller);
    for (const bool byResume : {true, false}) {
        const std::string name = byResume ? "resumed.bin" : "retried.bin";
        Download* download = m_manager->addDownloadAt(tth, content.size(), name, Download::Normal, folder(), false);
        ASSERT_NE(download, nullptr);
        DownloadChunk* last = fillAllButTheLastChunk(m_manager, download);
        ASSERT_NE(last, nullptr);
        const uint64_t stored = download->getWritten();
        ASSERT_TRUE(last->write(content.data(), last->getSize(), timeval {1, 0}));
        rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = stored + 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        m_manager->abortChunk(last);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        ASSERT_EQ(m_manager->findDownload(tth), download) << name;
        EXPECT_FALSE(download->isComplete()) << name;
        EXPECT_EQ(download->getWritten(), stored) << name;
        EXPECT_TRUE(download->hasError()) << name;
        EXPECT_EQ(download->getPriority(), Download::Pause) << name;
        EXPECT_TRUE(contains(m_manager->getDownloadsXml(), "<Error>")) << name;
        EXPECT_EQ(m_manager->findCompletedDownload(tth), nullptr) << name;
        EXPECT_TRUE(File::exists(m_folder + name + ".part")) << name;

        if (byResume) {
            EXPECT_TRUE(m_manager->resumeDownload(tth));
        }
        ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->findDownload(tth) == nullptr; })) << name;
        ASSERT_NE(m_manager->findCompletedDownload(tth), nullptr) << name;
        EXPECT_EQ(m_box.readFile("downloads/" + name), content) << name;
        ASSERT_TRUE(m_pump.waitUntil([&] {
            return m_manager->findCompletedDownload(tth)->getStatus() == DownloadInfo::Status::DownloadValid;
        })) << name;
        m_manager->removeCompletedDownload(tth);
    }
    signal(SIGXFSZ, previous);
}

// A paused download's ".part" deleted while the open-files list had closed it, then the
// download continued: the chunk stored there is forgotten and the page says so; the retry
// of failed stores (seen through another download that waited for room) leaves it in that
// error, so nothing makes an empty file that claims the chunk. Continued again, it starts a
// new data file and completes with the bytes received, never with zeros.
TEST_F(DownloadManagerTest, aDeletedPartIsDownloadedAgainNotCompletedWithZeros)
{
    const std::string content = patterned(100000);
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    auto deliver = [&](DownloadChunk* chunk) { this->deliver(content, chunk); };
    m_manager->start(&m_poller, timeval {0, 10000});
    Download* a = m_manager->addDownloadAt(tth, content.size(), "a.bin", Download::Normal, folder(), false);
    ASSERT_NE(a, nullptr);
    DownloadChunk* first = a->createChunk();
    ASSERT_NE(first, nullptr);
    deliver(first);
    const uint64_t stored = a->getWritten();
    ASSERT_GT(stored, 0u);
    ASSERT_TRUE(m_manager->pauseDownload(tth));

    // The probe: its chunk cannot be stored until the disk has room again.
    const std::string probeContent(100000, 'p');
    const TTHValue probeTTH = calculateTTH(Path(m_box.writeFile("source/probe.bin", probeContent), Path::File));
    Download* probe = m_manager->addDownloadAt(probeTTH, probeContent.size(), "probe.bin", Download::Normal, folder(), false);
    ASSERT_NE(probe, nullptr);
    a->getHandle()->getFile().closeDataFile();   // as when other downloads push it out of the open files
    auto disk = std::make_unique<FullDisk>(100);
    ASSERT_TRUE(disk->ok());
    DownloadChunk* probeChunk = probe->createChunk();
    ASSERT_NE(probeChunk, nullptr);
    const std::string probeBytes(probeChunk->getSize(), 'p');
    ASSERT_TRUE(probeChunk->write(probeBytes.data(), probeBytes.size(), timeval {1, 0}));
    m_manager->abortChunk(probeChunk);
    ASSERT_TRUE(probe->hasError());

    File::deleteFile(m_folder + "a.bin.part");
    ASSERT_TRUE(m_manager->resumeDownload(tth));
    DownloadChunk* next = a->createChunk();
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next->getOffset(), 0u);
    deliver(next);
    EXPECT_TRUE(a->hasError());
    EXPECT_EQ(a->getPriority(), Download::Pause);
    EXPECT_EQ(a->getWritten(), 0u);
    EXPECT_TRUE(contains(m_manager->getDownloadsXml(), "<Error>Data file deleted")) << m_manager->getDownloadsXml();

    disk.reset();
    ASSERT_TRUE(m_pump.waitUntil([&] { return !probe->hasError(); }));   // a retry ran
    EXPECT_TRUE(a->hasError());
    EXPECT_EQ(a->getPriority(), Download::Pause);
    EXPECT_FALSE(File::exists(m_folder + "a.bin.part"));
    EXPECT_EQ(a->getWritten(), 0u);
    m_manager->deleteDownload(probeTTH);

    ASSERT_TRUE(m_manager->resumeDownload(tth));
    EXPECT_FALSE(a->hasError()) << a->getErrorText();
    while (m_manager->findDownload(tth) == a) {
        DownloadChunk* chunk = a->createChunk();
        ASSERT_NE(chunk, nullptr);
        deliver(chunk);
    }
    ASSERT_TRUE(m_pump.waitUntil([&] {
        const DownloadInfo* done = m_manager->findCompletedDownload(tth);
        return done && done->getStatus() != DownloadInfo::Status::VerifyingDownload;
    }));
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/a.bin"), content);
}

// A paused download's ".part", closed as the open-files list does when others push it out,
// is deleted or truncated: the upkeep finds the loss within a few ticks, with no continue
// from the user, and the page shows it. Continued, the download fetches again what was
// lost and completes with the source's bytes, never with zeros.
TEST_F(DownloadManagerTest, aPausedClosedPartDeletedOrTruncatedShowsItsLossUnasked)
{
    const std::string content = patterned(400000);
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    m_manager->start(&m_poller, timeval {0, 10000});
    const struct
    {
        const char* name;
        int64_t cutTo;   // -1: deleted
        const char* error;
    } cases[] = {
        {"deleted.bin", -1, "<Error>Data file deleted"},
        {"cut-to-0.bin", 0, "<Error>Data file cut short"},
        {"cut-to-half.bin", 70000, "<Error>Data file cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Download* download = m_manager->addDownloadAt(tth, content.size(), c.name, Download::Normal, folder(), false);
        ASSERT_NE(download, nullptr);
        for (int i = 0; i < 3; ++i) {
            DownloadChunk* chunk = download->createChunk();
            ASSERT_NE(chunk, nullptr);
            deliver(content, chunk);
        }
        ASSERT_GT(download->getWritten(), 100000u);
        ASSERT_TRUE(m_manager->pauseDownload(tth));
        m_pump.pumpFor(30ms);   // the side file claims the chunks
        download->getHandle()->getFile().closeDataFile();
        const std::string part = m_folder + c.name + ".part";
        if (c.cutTo < 0)
            File::deleteFile(part);
        else
            ASSERT_EQ(truncate(part.c_str(), c.cutTo), 0);

        ASSERT_TRUE(m_pump.waitUntil([&] { return download->hasError(); }));
        EXPECT_EQ(download->getPriority(), Download::Pause);
        EXPECT_EQ(download->getWritten(), static_cast<uint64_t>(std::max<int64_t>(c.cutTo, 0)));
        EXPECT_TRUE(contains(m_manager->getDownloadsXml(), c.error)) << m_manager->getDownloadsXml();

        ASSERT_TRUE(m_manager->resumeDownload(tth));
        EXPECT_FALSE(download->hasError()) << download->getErrorText();
        while (m_manager->findDownload(tth) == download) {
            DownloadChunk* chunk = download->createChunk();
            ASSERT_NE(chunk, nullptr);
            deliver(content, chunk);
        }
        ASSERT_TRUE(m_pump.waitUntil([&] {
            const DownloadInfo* done = m_manager->findCompletedDownload(tth);
            return done && done->getStatus() != DownloadInfo::Status::VerifyingDownload;
        }));
        EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
        EXPECT_EQ(m_box.readFile(std::string("downloads/") + c.name), content);
        m_manager->removeCompletedDownload(tth);
    }
}

// A full disk (the file-size limit stands for it) refuses the chunks of a download on the
// disk threads: from the first refusal no new chunk is handed out until one is stored, so
// what waits in memory is what had been asked for before, however fast the source. The
// retries every few ticks leave it paused with its error, logged once. Once there is room a
// retry stores what waited, the download resumes and completes with the source's bytes.
TEST_F(DownloadManagerTest, aFullDiskStopsTheDownloadUntilAStoreWorks)
{
    const std::string content = patterned(4 << 20, 29);
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    m_manager->start(&m_poller, timeval {0, 10000});   // a retry every 30 ms
    Download* download = m_manager->addDownloadAt(tth, content.size(), "full.bin", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    const VirtualFile& file = download->getHandle()->getFile();
    // A source that sends at once whatever it is asked for.
    auto fetch = [&] {
        DownloadChunk* chunk = download->createChunk();
        if (chunk)
            deliver(content, chunk);
        return chunk != nullptr;
    };
    auto waiting = [&] { return bytesWaitingForDisk(file); };
    ASSERT_TRUE(fetch());
    ASSERT_TRUE(m_pump.waitUntil([&] { return download->getWritten() > 0; }));

    Log::flush();
    ::testing::internal::CaptureStdout();
    auto disk = std::make_unique<FullDisk>(download->getWritten() + 1000);
    ASSERT_TRUE(disk->ok());
    uint64_t most = 0;
    const bool refused = m_pump.waitUntil([&] {
        fetch();
        most = std::max(most, waiting());
        return download->hasError();
    });
    // Ten retries' time: the source still asks, nothing more is handed out.
    size_t handedOut = 0;
    for (int i = 0; i < 30; ++i) {
        m_pump.pumpFor(10ms);
        handedOut += fetch() ? 1 : 0;
        most = std::max(most, waiting());
    }
    const bool paused = download->hasError() && download->getPriority() == Download::Pause;
    Log::flush();
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refused);
    EXPECT_EQ(handedOut, 0u);
    EXPECT_LE(most, 1u << 20) << "bytes waiting for the disk";
    EXPECT_TRUE(paused);
    size_t logged = 0;
    for (size_t at = log.find("File too large"); at != std::string::npos; at = log.find("File too large", at + 1))
        ++logged;
    EXPECT_EQ(logged, 1u) << log;

    disk.reset();
    ASSERT_TRUE(m_pump.waitUntil([&] { return !download->hasError() && download->getPriority() == Download::Normal; }));
    EXPECT_EQ(waiting(), 0u);
    while (m_manager->findDownload(tth) == download) {
        if (!fetch())
            m_pump.pump();
    }
    ASSERT_TRUE(m_pump.waitUntil([&] {
        const DownloadInfo* done = m_manager->findCompletedDownload(tth);
        return done && done->getStatus() != DownloadInfo::Status::VerifyingDownload;
    }));
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_box.readFile("downloads/full.bin"), content);
    files->stopDiskWorker();
}

// A file of the download's name that appeared since it was added is never replaced: the
// finished file takes the next free name.
TEST_F(DownloadManagerTest, aFinishedFileNeverReplacesOneThatAppearedMeanwhile)
{
    const std::string content(100000, 'x');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    Download* download = m_manager->addDownloadAt(tth, content.size(), "film.avi", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    DownloadChunk* last = fillAllButTheLastChunk(m_manager, download);
    ASSERT_NE(last, nullptr);
    m_box.writeFile("downloads/film.avi", "the user's own film");
    ASSERT_TRUE(last->write(content.data(), last->getSize(), timeval {1, 0}));
    m_manager->abortChunk(last);

    EXPECT_EQ(m_box.readFile("downloads/film.avi"), "the user's own film");
    EXPECT_EQ(m_box.readFile("downloads/film(1).avi"), content);
    const DownloadInfo* info = m_manager->findCompletedDownload(tth);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getName(), "film(1).avi");
}

// With the disk thread running, the new name's save lands before the file takes it, and
// the loop goes on meanwhile: a posted task runs while that save is held.
TEST_F(DownloadManagerTest, aFinishedFileWaitsForItsNewNameWithoutHoldingTheLoop)
{
    const std::string content(100000, 'x');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    m_manager->start(&m_poller, timeval {3600, 0});
    Download* download = m_manager->addDownloadAt(tth, content.size(), "film.avi", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    DownloadChunk* last = fillAllButTheLastChunk(m_manager, download);
    ASSERT_NE(last, nullptr);
    m_box.writeFile("downloads/film.avi", "the user's own film");
    auto flush = std::make_unique<StuckDisk>(files->getFlushWorker());
    ASSERT_TRUE(last->write(content.data(), last->getSize(), timeval {1, 0}));
    m_manager->abortChunk(last);
    ASSERT_TRUE(m_pump.waitUntil([&] { return download->isComplete(); }));

    // The lists' disk queue is held when the completion's flush lets the finish go on.
    std::atomic<bool> released {false};
    std::atomic<bool> marked {false};
    bool ranWhileHeld = false;
    struct Mark : Poller::Task
    {
        Mark(const std::atomic<bool>& released, std::atomic<bool>& marked, bool& mark)
            : m_released(released), m_marked(marked), m_mark(mark)
        {
        }
        void run() override
        {
            m_mark = !m_released;
            m_marked = true;
        }
        const std::atomic<bool>& m_released;
        std::atomic<bool>& m_marked;
        bool& m_mark;
    };
    auto names = std::make_unique<StuckDisk>(files->getListWorker());
    flush->release();
    // Let go once the task ran, or after a long while when the loop itself is held.
    std::thread answer([&] {
        waitFor([&] { return marked.load(); }, 10s);
        released = true;
        names->release();
    });
    ASSERT_TRUE(m_pump.waitUntil([&] { return download->getName() == "film(1).avi"; }));
    m_poller.post(new Mark(released, marked, ranWhileHeld));
    EXPECT_TRUE(m_pump.waitUntil([&] { return m_manager->findCompletedDownload(tth) != nullptr; }));
    answer.join();
    EXPECT_TRUE(ranWhileHeld);
    EXPECT_EQ(m_box.readFile("downloads/film.avi"), "the user's own film");
    EXPECT_EQ(m_box.readFile("downloads/film(1).avi"), content);
    ASSERT_NE(m_manager->findCompletedDownload(tth), nullptr);
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getName(), "film(1).avi");
    m_manager->stop();
    files->stopDiskWorker();
}

// A finished file's new name that cannot be saved (a full or read-only disk) waits for the
// lists' retry on the upkeep tick, and the file finishes once the save succeeds.
TEST_F(DownloadManagerTest, aNewNameThatCannotBeSavedWaitsForTheListsRetry)
{
    const std::string content(100000, 'x');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source/x.bin", content), Path::File));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    m_manager->start(&m_poller, timeval {0, 50000});
    Download* download = m_manager->addDownloadAt(tth, content.size(), "film.avi", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    DownloadChunk* last = fillAllButTheLastChunk(m_manager, download);
    ASSERT_NE(last, nullptr);
    m_box.writeFile("downloads/film.avi", "the user's own film");
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->getQueue().getStore().isStored(); }));
    // Folders where the list's new text and its journal would go make every save fail.
    const std::string blocker = DownloadList::getPath() + ".new/blocker";
    const std::string journalBlocker = ListJournal::pathOf(DownloadList::getPath()) + "/blocker";
    for (const std::string& path : {blocker, journalBlocker}) {
        File::ensureDirectory(path);
        File(path, File::Write, File::Open | File::Create).close();
    }
    ASSERT_TRUE(last->write(content.data(), last->getSize(), timeval {1, 0}));
    m_manager->abortChunk(last);
    ASSERT_TRUE(m_pump.waitUntil([&] { return download->getName() == "film(1).avi"; }));
    // Several failed retries: the file keeps its temporary name and the download waits.
    const uint64_t saves = m_manager->getQueue().getStore().getSaveCount();
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->getQueue().getStore().getSaveCount() >= saves + 2; }));
    EXPECT_EQ(m_manager->findCompletedDownload(tth), nullptr);
    EXPECT_FALSE(File::exists(m_box.path() + "/downloads/film(1).avi"));

    File::deleteFile(blocker);
    File::deleteFile(journalBlocker);
    ASSERT_EQ(rmdir((DownloadList::getPath() + ".new").c_str()), 0);
    ASSERT_EQ(rmdir(ListJournal::pathOf(DownloadList::getPath()).c_str()), 0);
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_manager->findCompletedDownload(tth) != nullptr; }));
    EXPECT_EQ(m_box.readFile("downloads/film.avi"), "the user's own film");
    EXPECT_EQ(m_box.readFile("downloads/film(1).avi"), content);
    m_manager->stop();
    files->stopDiskWorker();
}

// The lists' retry on the timer finds a save on the list thread that covers every change:
// it writes the same list no second time.
TEST_F(DownloadManagerTest, aListFlushWhileItsSaveIsWrittenWritesNothingMore)
{
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    const std::string path = m_box.path() + "/list.xml";
    ListStore store([path] { return path; }, [](XmlStreamWriter& xml) {
        xml.startTag("List");
        xml.endTag();
    });
    auto lists = std::make_unique<StuckDisk>(files->getListWorker());
    store.changed();
    ASSERT_TRUE(m_pump.waitUntil([&] { return store.getSaveCount() == 1; }));
    EXPECT_TRUE(store.flush());
    EXPECT_EQ(store.getSaveCount(), 1u);
    lists->release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return store.isStored(); }));
    EXPECT_EQ(store.getSaveCount(), 1u);
    EXPECT_NE(m_box.readFile("list.xml").find("<List"), std::string::npos);
    files->stopDiskWorker();
}

// Removing a download whose chunks wait for a disk that does not answer: the loop goes on
// at once, the chunks still queued are dropped rather than written, and the side file goes.
TEST_F(DownloadManagerTest, aRemovedDownloadsQueuedChunksAreDroppedWithoutWaitingForTheDisk)
{
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&m_poller);
    m_manager->start(&m_poller, timeval {3600, 0});
    Download* download = add(HashA, "gone.avi");
    ASSERT_NE(download, nullptr);
    const std::string part = download->getDataPath().getNativePath();
    // The data file under a second name: what lands in it stays visible after the delete.
    const std::string watch = m_box.path() + "/watch.part";
    ASSERT_EQ(link(part.c_str(), watch.c_str()), 0);
    auto disk = std::make_unique<StuckDisk>(files->getDiskWorker());
    uint64_t queued = 0;
    for (int i = 0; i < 3; ++i)
        queued += fillOneChunk(download);
    ASSERT_GT(download->getHandle()->getFile().getStoringBytes(), 0u);
    ASSERT_EQ(download->getHandle()->getFile().getStoringBytes(), queued);

    // Released after a long while when the delete waits for the disk.
    std::atomic<bool> deleted {false};
    std::atomic<bool> releasedByGuard {false};
    StuckDisk* held = disk.get();
    std::thread guard([&] {
        if (!waitFor([&] { return deleted.load(); }, 10s)) {
            releasedByGuard = true;
            held->release();
        }
    });
    m_manager->deleteDownload(HashA);
    deleted = true;
    guard.join();
    EXPECT_FALSE(releasedByGuard);
    EXPECT_EQ(m_manager->findDownload(HashA), nullptr);
    EXPECT_FALSE(File::exists(part));

    disk->release();
    files->stopDiskWorker();
    EXPECT_EQ(File::getSizeOf(watch), 0);
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(HashA)));
    m_manager->stop();
}

// A file that is already in the download folder with the right content is recorded as
// finished without downloading.
TEST_F(DownloadManagerTest, aFileAlreadyDownloadedIsNotQueuedAgain)
{
    const std::string path = m_box.writeFile("downloads/song.mp3", std::string(3000, 's'));
    const TTHValue tth = calculateTTH(Path(path, Path::File));
    EXPECT_EQ(m_manager->addDownloadAt(tth, 3000, "song.mp3", Download::Normal, folder(), false), nullptr);
    EXPECT_EQ(m_manager->findDownload(tth), nullptr);
    ASSERT_NE(m_manager->findCompletedDownload(tth), nullptr);
    // Same name and size, other content: downloaded under a new name.
    Download* other = m_manager->addDownloadAt(HashC, 3000, "song.mp3", Download::Normal, folder(), false);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->getName(), "song(1).mp3");
}

// The hashing runs on a worker loop of its own thread, as on the share thread.
// A source at the end of a plain socket: it connects to our peer listener as `nick`,
// offers to upload, and answers every "$ADCGET" with the bytes of `content`.
class ScriptedSource : private LoopbackPeer
{
public:
    ScriptedSource(uint16_t port, const std::string& content, const std::string& nick = "bob")
        : LoopbackPeer(port), m_content(content)
    {
        sendAll("$MyNick " + nick + "|$Lock EXTENDEDPROTOCOL_peer Pk=peer|");
    }

    // Reads what came, finishes the handshake and answers new requests.
    void poll()
    {
        collect();
        const std::string& received = LoopbackPeer::received();
        if (!m_keyed && received.find("$Key ") != std::string::npos) {
            m_keyed = true;
            sendAll("$Direction Upload 100|$Key x|");
        }
        const std::string command = "$ADCGET file TTH/";
        for (size_t at; (at = received.find(command, m_scanned)) != std::string::npos;) {
            const size_t end = received.find('|', at);
            if (end == std::string::npos)
                break;
            std::istringstream fields(received.substr(at + command.size(), end - at - command.size()));
            std::string tth;
            uint64_t start = 0;
            uint64_t length = 0;
            fields >> tth >> start >> length;
            ++m_requests;
            m_lengths.push_back(length);
            if (m_answering)
                m_pending.push_back({std::chrono::steady_clock::now() + m_delay,
                                     "$ADCSND file TTH/" + tth + " " + std::to_string(start) + " " +
                                         std::to_string(length) + "|" + m_content.substr(start, length)});
            m_scanned = end + 1;
        }
        while (!m_pending.empty() && m_pending.front().first <= std::chrono::steady_clock::now()) {
            sendAll(m_pending.front().second);
            m_pending.pop_front();
        }
    }
    size_t requests() const { return m_requests; }
    // The lengths asked for, in order.
    const std::vector<uint64_t>& lengths() const { return m_lengths; }
    void setAnswering(bool answering) { m_answering = answering; }
    // Each answer leaves this long after its request came: a peer far away.
    void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }

private:
    void sendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(bytes.data() + sent, bytes.size() - sent);
            if (n > 0)
                sent += size_t(n);
        }
    }

    std::string m_content;
    size_t m_scanned = 0;
    size_t m_requests = 0;
    std::vector<uint64_t> m_lengths;
    std::chrono::milliseconds m_delay {0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> m_pending;
    bool m_keyed = false;
    bool m_answering = true;
};

// A whole download through the engine's own peer connection: with a speed limit a normal
// download waits for the rate gate after its first chunk; raised to high it goes on at
// once, completes, and is verified under its hash.
class DownloadManagerSourceTest : public DownloadManagerTest
{
protected:
    void SetUp() override
    {
        DownloadManagerTest::SetUp();
        m_dc = std::make_unique<DCClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_dc.get()));
        ASSERT_TRUE(m_dc->listen(0));
    }
    void TearDown() override
    {
        m_source.reset();
        ClientManager::getInstance()->removeClient(m_dc.get());
        m_pump.pumpFor(20ms);
        m_dc.reset();
        DownloadManagerTest::TearDown();
    }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return waitFor(done, deadline, [this] {
            m_pump.pump();
            m_source->poll();
        });
    }

    std::unique_ptr<DCClient> m_dc;
    std::unique_ptr<ScriptedSource> m_source;
};

TEST_F(DownloadManagerSourceTest, speedLimitHoldsBackNormalDownloadsButNotHighOnes)
{
    std::string content;
    for (uint32_t i = 0; content.size() < 300000; ++i)
        content += std::to_string(i * 2654435761u) + ",";
    content.resize(300000);
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    Settings::getInstance()->set(Settings::Int64Setting::DownloadSpeed, 20000);

    m_manager->cacheSource(tth.toBase32(), "bob");
    ASSERT_NE(m_manager->addDownloadAt(tth, content.size(), "movie.bin", Download::Normal, folder(), false), nullptr);
    m_manager->start(&m_poller);
    m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
    ASSERT_TRUE(waitUntil([&] { return m_manager->isOnlineSource("bob"); }));
    ASSERT_TRUE(waitUntil([&] { return m_source->requests() == 1; }));
    // The first chunk spent the limit for a few seconds: no second request yet.
    waitUntil([] { return false; }, 1200ms);
    EXPECT_EQ(m_source->requests(), 1u);
    EXPECT_EQ(m_manager->getSources().getBusyCount(), 0u);

    m_manager->setDownloadPriority(tth, Download::High);
    ASSERT_TRUE(waitUntil([&] {
        const DownloadInfo* info = m_manager->findCompletedDownload(tth);
        return info && info->getStatus() != DownloadInfo::Status::VerifyingDownload;
    }));
    // The rest came in one chunk or several: a chunk is at least a second at the measured
    // speed, and that speed is the machine's.
    EXPECT_GE(m_source->requests(), 2u);
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
    EXPECT_EQ(m_manager->findDownload(tth), nullptr);
    EXPECT_EQ(m_box.readFile("downloads/movie.bin"), content);
    // Its only download gone, the source's connection is no longer registered.
    EXPECT_FALSE(m_manager->isOnlineSource("bob"));
    EXPECT_FALSE(m_manager->isKnownSource("bob"));
}

// Work that a stream waits for does not wait for the next scheduling pass: a source that
// a search names is asked to connect at once, and a connected source is asked for its
// first chunk at once.
TEST_F(DownloadManagerSourceTest, sourcesFoundAndConnectedAreUsedWithoutWaitingForThePass)
{
    const std::string content(100000, 's');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    m_manager->start(&m_poller, timeval {3600, 0});   // no pass runs during the test
    ASSERT_NE(m_manager->addDownloadAt(tth, content.size(), "s.bin", Download::High, folder(), false), nullptr);

    SearchManager::getInstance()->onSearchResult(searchResult("bob", "s.bin", content.size(), tth));
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hub.received(0).find("$RevConnectToMe tester bob|") != std::string::npos;
    })) << m_hub.received(0);

    m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
    ASSERT_TRUE(waitUntil([&] { return m_source->requests() >= 1; }));
}

// Sources that already have a peer connection are skipped when more are asked for, and
// do not count against the ten of a pass: with 3 of 15 connected, a pass asks 10 of the
// other 12.
TEST_F(DownloadManagerSourceTest, connectPassSkipsSourcesAlreadyConnected)
{
    const std::string content(100000, 'c');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    for (int i = 1; i <= 15; ++i)
        m_manager->cacheSource(tth.toBase32(), "nick" + std::to_string(i));
    m_manager->start(&m_poller, timeval {3600, 0});   // passes run only when the test asks
    Download* download = m_manager->addDownloadAt(tth, content.size(), "c.bin", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    // No pass while the sources connect (each connection asks for one): its requests
    // could reach the hub only after the count below, and count as the test's pass.
    download->setConnectPassTime(Poller::getTime().tv_sec);
    std::vector<std::unique_ptr<ScriptedSource>> connected;
    for (const char* nick : {"nick2", "nick5", "nick9"})
        connected.push_back(std::make_unique<ScriptedSource>(m_dc->getPort(), content, nick));
    ASSERT_TRUE(waitFor([&] {
        m_pump.pump();
        for (auto& source : connected)
            source->poll();
        return m_manager->isOnlineSource("nick2") && m_manager->isOnlineSource("nick5") &&
               m_manager->isOnlineSource("nick9");
    }));

    const auto requested = [&] { return connectRequests(); };
    const size_t before = requested().size();
    download->setConnectPassTime(0);
    for (int i = 0; i < 3; ++i)
        m_manager->scheduleAll();   // a search, then one pass
    ASSERT_TRUE(m_pump.waitUntil([&] { return requested().size() >= before + 10; })) << m_hub.received(0);
    m_pump.pumpFor(20ms);
    // Ten different nicks, taken in turn from where the last pass stopped, none connected.
    const std::vector<std::string> all = requested();
    const std::set<std::string> pass(all.begin() + long(before), all.end());
    EXPECT_EQ(all.size(), before + 10);
    EXPECT_EQ(pass.size(), 10u);
    for (const char* nick : {"nick2", "nick5", "nick9"})
        EXPECT_EQ(pass.count(nick), 0u) << nick;
}

// A source held back while the disk queue is full asks for its next chunk as soon as the
// disk takes one, not at the next scheduling pass.
TEST_F(DownloadManagerSourceTest, aSourceHeldBackByTheDiskGoesOnWhenTheDiskTakesAChunk)
{
    const std::string content(300000, 'd');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->setDiskQueueLimit(1);
    files->startDiskWorker(&m_poller);
    auto disk = std::make_unique<StuckDisk>(files->getDiskWorker());
    ASSERT_TRUE(m_pump.waitUntil([&] {
        return m_hubClient->getHubConnection() && m_hubClient->getHubConnection()->isAdmitted();
    }));
    m_manager->start(&m_poller, timeval {3600, 0});   // no pass runs on its own
    ASSERT_NE(m_manager->addDownloadAt(tth, content.size(), "d.bin", Download::High, folder(), false), nullptr);
    SearchManager::getInstance()->onSearchResult(searchResult("bob", "d.bin", content.size(), tth));
    m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
    ASSERT_TRUE(waitUntil([&] { return m_source->requests() == 1; }));
    // The first chunk waits for the disk: no second request meanwhile.
    ASSERT_TRUE(waitUntil([&] { return files->findEntry(tth)->file->getStoringBytes() > 0; }));
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(m_source->requests(), 1u);

    disk->release();
    ASSERT_TRUE(waitUntil([&] { return m_manager->findCompletedDownload(tth) != nullptr; }))
        << m_source->requests() << " requests";
    EXPECT_GE(m_source->requests(), 2u);
    files->stopDiskWorker();
    files->setDiskQueueLimit(VirtualFileManager::DefaultDiskQueueLimit);
}

// A source that goes away with a chunk in flight: the chunk goes back and is asked for
// again on the source's next connection.
TEST_F(DownloadManagerSourceTest, aClosedSourceConnectionGivesItsChunkBack)
{
    const std::string content(100000, 'k');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    m_manager->cacheSource(tth.toBase32(), "bob");
    Download* download = m_manager->addDownloadAt(tth, content.size(), "k.bin", Download::Normal, folder(), false);
    ASSERT_NE(download, nullptr);
    m_manager->start(&m_poller);
    m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
    m_source->setAnswering(false);
    ASSERT_TRUE(waitUntil([&] { return m_source->requests() == 1; }));
    EXPECT_EQ(download->getChunkCount(), 1u);
    EXPECT_EQ(m_manager->getSources().getBusyCount(), 1u);
    m_source.reset();   // the peer goes away
    m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
    ASSERT_TRUE(waitUntil([&] {
        return !m_manager->findDownload(tth) && m_manager->findCompletedDownload(tth);
    })) << download->getChunkCount();
    EXPECT_EQ(m_box.readFile("downloads/k.bin"), content);
}

// A source a round trip of 100 ms away gets chunks of many round trips of what it
// delivers, beyond the largest chunk size; while a stream reads the file the chunks stay
// within it, so a seek does not wait behind a long one.
TEST_F(DownloadManagerSourceTest, aFarSourceGetsLongerChunksUnlessAStreamReads)
{
    constexpr uint64_t Largest = 65536;
    const std::string content(2 << 20, 'f');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("source.bin", content), Path::File));
    Settings::getInstance()->set(Settings::IntSetting::DownloadMaxChunkSize, int32_t(Largest));
    Settings::getInstance()->set(Settings::IntSetting::DownloadMinChunkSize, int32_t(Largest));
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "plain");
        m_manager->cacheSource(tth.toBase32(), "bob");
        Download* download = m_manager->addDownloadAt(tth, content.size(), streamed ? "s.bin" : "p.bin",
                                                      Download::Normal, folder(), false);
        ASSERT_NE(download, nullptr);
        VirtualFileManager* files = VirtualFileManager::getInstance();
        _VirtualFileHandle* reader = nullptr;
        if (streamed) {
            reader = files->duplicateHandle(download->getHandle());
            files->addReader(reader);
        }
        if (!streamed)
            m_manager->start(&m_poller);
        m_source = std::make_unique<ScriptedSource>(m_dc->getPort(), content);
        m_source->setDelay(100ms);
        ASSERT_TRUE(waitUntil([&] { return !m_manager->findDownload(tth); }, 30s));
        const std::vector<uint64_t> lengths = m_source->lengths();
        const uint64_t longest = *std::max_element(lengths.begin(), lengths.end());
        if (streamed)
            EXPECT_LE(longest, Largest);
        else
            EXPECT_GE(longest, 4 * Largest);
        if (reader)
            files->closeHandle(reader);
        m_source.reset();
        ASSERT_TRUE(waitUntil([&] { return !m_manager->isOnlineSource("bob"); }));
    }
}

class VerifyDownloadTaskTest : public DownloadManagerTest
{
protected:
    void SetUp() override
    {
        DownloadManagerTest::SetUp();
        m_workerThread = std::thread([this] { m_worker.runUntilExit(); });
        m_manager->start(&m_poller);
    }
    void TearDown() override
    {
        m_worker.exit();
        m_workerThread.join();
        if (ShareManager::peekInstance())
            ShareManager::destroyInstance();
        DownloadManagerTest::TearDown();
    }

    // Runs the task and waits for its record to change.
    void verify(const TTHValue& expected, const std::string& name, uint64_t size)
    {
        auto* task = new VerifyDownloadTask(&m_poller, &m_worker);
        task->setExpectedTTH(expected);
        task->setSourceCount(2);
        task->setReceivedBytes(size);
        task->setName(name);
        task->setFolder(folder());
        task->start();
        ASSERT_TRUE(m_pump.waitUntil([&] {
            const DownloadInfo* info = m_manager->findCompletedDownload(expected);
            return !info || info->getStatus() != DownloadInfo::Status::VerifyingDownload;
        }));
    }
    Poller m_worker;
    std::thread m_workerThread;

    void addVerifying(const TTHValue& tth, const std::string& name, uint64_t size)
    {
        auto* info = m_manager->addCompletedDownload(tth, name, size, folder());
        ASSERT_NE(info, nullptr);
        info->setStatus(DownloadInfo::Status::VerifyingDownload);
    }
};

TEST_F(VerifyDownloadTaskTest, aMatchingFileIsMarkedValid)
{
    const std::string content(70000, 'v');
    const std::string path = m_box.writeFile("downloads/good.bin", content);
    const TTHValue tth = calculateTTH(Path(path, Path::File));
    addVerifying(tth, "good.bin", content.size());
    verify(tth, "good.bin", content.size());
    const DownloadInfo* info = m_manager->findCompletedDownload(tth);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getStatus(), DownloadInfo::Status::DownloadValid);
    const auto events = removeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::map<std::string, std::string> {{"urn", tth.toBase32()},
                                                              {"reason", "0"},
                                                              {"tth_equal", "1"},
                                                              {"peers", "2"},
                                                              {"rx_bytes", "70000"},
                                                              {"percent", "100"},
                                                              {"time", "0"}}));
    const std::string xml = m_manager->getCompletedDownloadsXml();
    EXPECT_TRUE(contains(xml, "<Status>DownloadValid</Status>")) << xml;
    EXPECT_FALSE(contains(xml, "ExpectedTTH")) << xml;
}

// Shared under the hash it was asked for, unless the setting keeps downloads private.
TEST_F(VerifyDownloadTaskTest, aMatchingFileIsSharedUnlessDownloadsStayPrivate)
{
    for (const int keepPrivate : {1, 0}) {
        Settings::getInstance()->set(Settings::IntSetting::DoNotShareDownloaded, keepPrivate);
        const std::string name = "clip" + std::to_string(keepPrivate) + ".bin";
        const std::string content(50000 + keepPrivate, 'q');
        const TTHValue tth = calculateTTH(Path(m_box.writeFile("downloads/" + name, content), Path::File));
        addVerifying(tth, name, content.size());
        verify(tth, name, content.size());
        EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::DownloadValid);
        EXPECT_EQ(ShareManager::getInstance()->getShareRoots().count(name), keepPrivate ? 0u : 1u);
    }
}

// A file whose content differs stays listed under the hash it really has, as a mismatch,
// and the hash that was asked for is gone from the list.
TEST_F(VerifyDownloadTaskTest, aMismatchingFileIsKeptUnderItsComputedHash)
{
    const std::string content(70000, 'w');
    const std::string path = m_box.writeFile("downloads/bad.bin", content);
    const TTHValue actual = calculateTTH(Path(path, Path::File));
    addVerifying(HashA, "bad.bin", content.size());
    verify(HashA, "bad.bin", content.size());
    EXPECT_EQ(m_manager->findCompletedDownload(HashA), nullptr);
    const DownloadInfo* info = m_manager->findCompletedDownload(actual);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getStatus(), DownloadInfo::Status::DownloadInvalid);
    EXPECT_EQ(info->getExpectedTTH(), HashA);
    const std::string xml = m_manager->getCompletedDownloadsXml();
    EXPECT_TRUE(contains(xml, "<TTH>" + actual.toBase32() + "</TTH>")) << xml;
    EXPECT_TRUE(contains(xml, "<Status>DownloadInvalid</Status>")) << xml;
    EXPECT_TRUE(contains(xml, "<ExpectedTTH>" + HashA.toBase32() + "</ExpectedTTH>")) << xml;
}

// A check cut short by a stop reports nothing: the record stays unverified and the side
// file that marks it stays for the next start.
TEST_F(VerifyDownloadTaskTest, aCheckCutShortByAStopReportsNothing)
{
    // The engine is stopping: the manager's first tick would otherwise check every record
    // with a side file again, this one among them, and report it (on a loaded machine the
    // hashing below outlasts that first second).
    m_manager->stop();
    const std::string content(3 << 20, 's');
    const TTHValue tth = calculateTTH(Path(m_box.writeFile("downloads/big.bin", content), Path::File));
    const std::string sideFile = VirtualFileSerializer::getPath(tth);
    File::ensureDirectory(sideFile);
    File(sideFile, File::Write, File::Create | File::Truncate);
    addVerifying(tth, "big.bin", content.size());
    std::atomic<int> blocks {0};
    auto* task = new VerifyDownloadTask(&m_poller, &m_worker);
    task->setExpectedTTH(tth);
    task->setReceivedBytes(content.size());
    task->setName("big.bin");
    task->setFolder(folder());
    task->setKeepGoing([&] { return ++blocks < 2; });
    task->start();
    // Both loops run tasks in order: once a later check has reported, this one has too.
    const std::string other(1000, 'o');
    const TTHValue otherTTH = calculateTTH(Path(m_box.writeFile("downloads/other.bin", other), Path::File));
    addVerifying(otherTTH, "other.bin", other.size());
    verify(otherTTH, "other.bin", other.size());
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(m_manager->findCompletedDownload(tth)->getStatus(), DownloadInfo::Status::VerifyingDownload);
    ASSERT_EQ(removeEvents().size(), 1u);   // the later check's alone
    EXPECT_TRUE(File::exists(sideFile));
}

// An unreadable file counts as a mismatch under the empty hash; a second one finds that
// key taken and records nothing.
TEST_F(VerifyDownloadTaskTest, aMissingFileIsRecordedOnceUnderTheEmptyHash)
{
    addVerifying(HashA, "gone.bin", 10);
    verify(HashA, "gone.bin", 10);
    const DownloadInfo* info = m_manager->findCompletedDownload(TTHValue());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getExpectedTTH(), HashA);
    addVerifying(HashB, "gone2.bin", 10);
    verify(HashB, "gone2.bin", 10);
    EXPECT_EQ(m_manager->findCompletedDownload(TTHValue())->getExpectedTTH(), HashA);
    EXPECT_EQ(m_manager->findCompletedDownload(HashB), nullptr);
}

// Anyone can answer a search: only an answer for the download's own file, under a nick
// other than ours, makes a source.
TEST_F(DownloadManagerTest, onlyAnswersForTheFileFromOthersBecomeSources)
{
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    ASSERT_FALSE(download->getSearchId().empty());
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_hubClient->getNick() == "tester"; }));
    const auto answer = [](const std::string& nick, const TTHValue& tth) { return searchResult(nick, "a.avi", 100000, tth); };
    SearchManager* searches = SearchManager::getInstance();
    searches->onSearchResult(answer("mallory", HashB));
    searches->onSearchResult(answer("tester", HashA));
    searches->onSearchResult(answer("alice", HashA));
    m_manager->scheduleAll();
    EXPECT_TRUE(m_manager->isKnownSource("alice"));
    EXPECT_FALSE(m_manager->isKnownSource("mallory"));
    EXPECT_FALSE(m_manager->isKnownSource("tester"));

    // Nor does our own nick come back through the sources cache.
    m_manager->deleteDownload(HashA);
    Download* again = add(HashA, "a.avi");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(m_manager->isKnownSource("alice"));
    EXPECT_FALSE(m_manager->isKnownSource("tester"));
}

// An answer that names a queued file makes its nick a source of that download at once,
// whichever search it joins (here the page's, which is ahead of the download's own), as
// the sources cache would at the next add; anyone can answer, so a download takes a
// bounded number of sources this way.
TEST_F(DownloadManagerTest, anAnswerToAnySearchNamingAQueuedFileIsASourceAtOnce)
{
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_hubClient->getNick() == "tester"; }));
    SearchManager* searches = SearchManager::getInstance();
    const std::string page = searches->searchPassive("ANY", "a", "tester");
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    ASSERT_EQ(searches->getSearchState(page), SearchManager::ActiveSearch);

    searches->onSearchResult(searchResult("mallory", "b.avi", 100000, HashB));
    searches->onSearchResult(searchResult("tester", "a.avi", 100000, HashA));
    searches->onSearchResult(searchResult("alice", "a.avi", 100000, HashA));
    EXPECT_EQ(m_manager->getSources().getSources(HashA), (std::vector<std::string> {"alice"}));
    EXPECT_FALSE(m_manager->isKnownSource("mallory"));
    EXPECT_EQ(searches->getSearchState(download->getSearchId()), SearchManager::Queued);

    for (size_t i = 0; i < SourcesCache::MaxNicks + 20; ++i)
        searches->onSearchResult(searchResult("peer" + std::to_string(i), "a.avi", 100000, HashA));
    EXPECT_EQ(m_manager->getSourceCount(HashA), SourcesCache::MaxNicks);
}

// Answers to the download's own search are sources too, under the same bound as any other
// answer: a thousand nicks answering leave the download a hundred sources.
TEST_F(DownloadManagerTest, answersToTheDownloadsOwnSearchAreBoundedToo)
{
    Download* download = add(HashA, "a.avi");
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_hubClient->getNick() == "tester"; }));
    m_manager->scheduleAll();
    ASSERT_EQ(SearchManager::getInstance()->getSearchState(download->getSearchId()), SearchManager::ActiveSearch);
    for (size_t i = 0; i < SearchManager::MaxResultsPerSearch; ++i)
        SearchManager::getInstance()->onSearchResult(searchResult("peer" + std::to_string(i), "a.avi", 100000, HashA));
    m_manager->scheduleAll();
    EXPECT_EQ(m_manager->getSourceCount(HashA), DownloadSources::MaxSourcesPerDownload);
}

}   // namespace

#include "clients/http/HTTPConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "Commands.h"
#include "File.h"
#include "Path.h"
#include "RoutesTestKit.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "LoopHold.h"
#include "StuckDisk.h"
#include "Tracker.h"
#include "TTHValue.h"
#include "downloads/Download.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadManager.h"
#include "downloads/ListJournal.h"
#include "downloads/ListStore.h"
#include "search/SearchManager.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"
#include "YktEvent.h"
#include "YktTransaction.h"

namespace {

using httptest::emptyAnswer;
using httptest::RawPeer;
using httptest::xmlAnswer;

const std::string HashA = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string HashB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string HashC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

std::string magnet(const std::string& tth, const std::string& name = "movie.avi", const std::string& size = "1000")
{
    return "xt=urn:tree:tiger:" + tth + "&dn=" + name + "&xl=" + size;
}

class FlagTask : public Poller::Task
{
public:
    explicit FlagTask(bool* flag) : m_flag(flag) {}
    void run() override { *m_flag = true; }

private:
    bool* m_flag;
};

class HTTPConnectionDownloadsTest : public httptest::RoutesFixture
{
protected:
    void SetUp() override
    {
        // The lists and the analytics database are the test's own: the managers read them
        // when they are made, and a test leaves its queue behind (as a quit engine does).
        dataPath = sandbox.path() + "/data/";
        incompletePath = dataPath + "Incomplete/";
        RoutesFixture::SetUp();
        downloadFolder = sandbox.path() + "/downloads/";
        File::ensureDirectory(downloadFolder);
        Settings::getInstance()->set(Settings::StrSetting::DownloadDirectory, downloadFolder);
    }
    void TearDown() override
    {
        RoutesFixture::TearDown();
        // Downloads hold searches and virtual files and listen to uploads: they go first.
        // The upload meter would show the streams of this test in the next one's status.
        DownloadManager::destroyInstance();
        SearchManager::destroyInstance();
        UploadManager::destroyInstance();
        Tracker::destroyInstance();
        dataPath = m_savedDataPath;
        incompletePath = m_savedIncompletePath;
    }
    Download* queued(const std::string& tth) const { return DownloadManager::getInstance()->findDownload(TTHValue(tth)); }
    // While a request waits for another thread, the engine loop goes on: a posted task
    // runs and /status answers on another connection.
    ::testing::AssertionResult loopServesOthers()
    {
        bool ran = false;
        poller.post(new FlagTask(&ran));
        RawPeer other(client->getPort());
        other.send("GET /status?" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        if (!waitForAnswers(other, 1))
            return ::testing::AssertionFailure() << "/status got no answer";
        if (!waitUntil([&] { return ran; }))
            return ::testing::AssertionFailure() << "the posted task did not run";
        return ::testing::AssertionSuccess();
    }

    std::string downloadFolder;

private:
    const std::string m_savedDataPath = dataPath;
    const std::string m_savedIncompletePath = incompletePath;
};

// The "p2p/download/add" events for the TTH in the analytics queue, read as a restarted
// engine would.
size_t storedAddEvents(const std::string& hash)
{
    EXPECT_TRUE(waitEngineEventsStored());
    SQLiteHandler reader(engineEventsFile());
    std::list<YktTransaction*> stored = reader.loadTransactions();
    size_t found = 0;
    for (YktTransaction* transaction : stored) {
        const YktEvent* event = transaction->getEvent();
        if (event->getEventName() == "p2p/download/add" &&
            event->getEventParams() == std::map<std::string, std::string>{{"urn", hash}})
            ++found;
        delete transaction;
    }
    return found;
}

TEST_F(HTTPConnectionDownloadsTest, rootAndStatusReportTheEngineState)
{
    ASSERT_TRUE(waitUntil([this] { return hubClient.getMode() == HubClient::Passive; }));
    const std::string body = "<Status>\r\n"
                             "\t<HubConnection>connected</HubConnection>\r\n"
                             "\t<HubMode>passive</HubMode>\r\n"
                             "\t<Nick>tester</Nick>\r\n"
                             "\t<ShareSize>0</ShareSize>\r\n"
                             "\t<Uploads>disabled</Uploads>\r\n"
                             "\t<DownloadDir>" + downloadFolder + "</DownloadDir>\r\n"
                             "\t<DownloadSpeed>0</DownloadSpeed>\r\n"
                             "\t<UploadSpeed>0</UploadSpeed>\r\n"
                             "\t<Uptime>";
    UploadManager::getInstance()->setEnabled(false);
    for (const std::string path : {"/", "/status"}) {
        // The uptime is the only figure that moves.
        const std::string answer = curl(api(path));
        EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << answer;
        EXPECT_NE(answer.find(std::string(httptest::XmlDeclaration) + body), std::string::npos) << answer;
        EXPECT_NE(answer.find("</Uptime>\r\n</Status>\r\n"), std::string::npos) << answer;
    }
}

TEST_F(HTTPConnectionDownloadsTest, queuesPausesResumesAndDeletesDownloads)
{
    const std::string ok = emptyAnswer("200 OK");
    const std::string bad = emptyAnswer("400 Bad Request");
    const std::string notFound = emptyAnswer("404 Not Found");
    const std::vector<std::string> refused = {
        "xt=urn:tree:tiger:" + HashA + "&dn=movie.avi",
        magnet(HashA, "movie.avi", "0"),
        magnet(HashA, "movie.avi", "-1"),
        magnet(HashA.substr(1)),
        magnet(HashA, "../movie.avi"),
    };
    for (const std::string& query : refused)
        EXPECT_EQ(curl(api("/downloads/add", query)), bad) << query;
    EXPECT_EQ(DownloadManager::getInstance()->getQueue().size(), 0u);

    EXPECT_EQ(curl(api("/downloads/add", magnet(HashA))), ok);
    ASSERT_TRUE(queued(HashA));
    EXPECT_EQ(queued(HashA)->getPriority(), Download::Normal);
    EXPECT_EQ(queued(HashA)->getName(), "movie.avi");
    EXPECT_EQ(curl(api("/downloads/add", magnet(HashA))), emptyAnswer("409 Conflict"));
    const std::string list = curl(api("/downloads"));
    EXPECT_NE(list.find("<Downloads>\r\n\t<Download>\r\n\t\t<TTH>" + HashA + "</TTH>\r\n\t\t<Path>" + downloadFolder +
                        "</Path>\r\n\t\t<FileName>movie.avi</FileName>\r\n\t\t<Size>1000</Size>\r\n"),
              std::string::npos) << list;
    EXPECT_EQ(curl(api("/downloads/list")), list);

    const std::string xtA = "xt=urn:tree:tiger:" + HashA;
    const std::string xtB = "xt=urn:tree:tiger:" + HashB;
    struct Case
    {
        std::string path;
        std::string query;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"/downloads/pause", xtA, ok},
        {"/downloads/pause", xtB, notFound},
        {"/downloads/pause", "xt=ALL", bad},
        {"/downloads/pause", "", bad},
        {"/downloads/continue", xtA, ok},
        {"/downloads/continue", xtB, notFound},
        {"/downloads/continue", "xt=urn:tree:tiger:x", bad},
        {"/downloads/pause", "xt=all", ok},
        {"/downloads/continue", "xt=all", ok},
        {"/downloads/del", xtB, notFound},
        {"/downloads/del", "", bad},
        {"/downloads/completed/del", xtA, notFound},
        {"/downloads/completed/del", "xt=1", bad},
    };
    for (const Case& c : cases)
        EXPECT_EQ(curl(api(c.path, c.query)), c.answer) << c.path << "?" << c.query;

    // A stream's download (the highest priority) cannot be paused, not even by "all".
    DownloadManager::getInstance()->setDownloadPriority(TTHValue(HashA), Download::High);
    EXPECT_EQ(curl(api("/downloads/pause", xtA)), emptyAnswer("403 Forbidden"));
    EXPECT_EQ(curl(api("/downloads/pause", "xt=all")), ok);
    EXPECT_EQ(queued(HashA)->getPriority(), Download::High);

    EXPECT_EQ(curl(api("/downloads/del", xtA)), ok);
    EXPECT_FALSE(queued(HashA));
    EXPECT_EQ(curl(api("/downloads/del", xtA)), notFound);
}

TEST_F(HTTPConnectionDownloadsTest, completedEntriesStandForTheirFilesWhileTheFilesExist)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    sandbox.writeFile("downloads/done.avi", std::string(1000, 'd'));
    ASSERT_TRUE(downloads->addCompletedDownload(TTHValue(HashB), "done.avi", 1000, Path(downloadFolder, Path::Directory)));
    EXPECT_EQ(curl(api("/downloads/completed")),
              xmlAnswer("<Downloads>\r\n"
                        "\t<Download>\r\n"
                        "\t\t<TTH>" + HashB + "</TTH>\r\n"
                        "\t\t<Path>" + downloadFolder + "</Path>\r\n"
                        "\t\t<FileName>done.avi</FileName>\r\n"
                        "\t\t<Size>1000</Size>\r\n"
                        "\t\t<Type>VIDEO</Type>\r\n"
                        "\t\t<Status>Unknown</Status>\r\n"
                        "\t</Download>\r\n"
                        "</Downloads>\r\n"));
    EXPECT_EQ(curl(api("/downloads/completed/list")), curl(api("/downloads/completed")));

    // The file is there: nothing to download.
    EXPECT_EQ(curl(api("/downloads/add", magnet(HashB, "done.avi"))), emptyAnswer("200 OK"));
    EXPECT_FALSE(queued(HashB));
    // Gone from the disk: the entry goes and the download starts.
    File::deleteFile(downloadFolder + "done.avi");
    EXPECT_EQ(curl(api("/downloads/add", magnet(HashB, "done.avi"))), emptyAnswer("200 OK"));
    EXPECT_TRUE(queued(HashB));
    EXPECT_FALSE(downloads->findCompletedDownload(TTHValue(HashB)));

    ASSERT_TRUE(downloads->addCompletedDownload(TTHValue(HashC), "x.avi", 1, Path(downloadFolder, Path::Directory)));
    EXPECT_EQ(curl(api("/downloads/completed/del", "xt=urn:tree:tiger:" + HashC)), emptyAnswer("200 OK"));
    EXPECT_FALSE(downloads->findCompletedDownload(TTHValue(HashC)));
}

TEST_F(HTTPConnectionDownloadsTest, playFindsCompletedQueuedAndNewDownloads)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    const std::string octets = "application/octet-stream";
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i % 251);
    sandbox.writeFile("downloads/done.avi", content);
    ASSERT_TRUE(downloads->addCompletedDownload(TTHValue(HashB), "done.avi", 1000, Path(downloadFolder, Path::Directory)));
    // A completed file on disk streams like a shared one.
    const std::string part = curl("-r 100-199 " + api("/play", magnet(HashB, "done.avi")));
    EXPECT_EQ(part.find("HTTP/1.1 206 Partial Content\r\n"), 0u) << part;
    EXPECT_NE(part.find("Content-Range: bytes 100-199/1000\r\n"), std::string::npos);
    EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), content.substr(100, 100));

    // HEAD raises a queued download to the highest priority and answers the size.
    const size_t addsOfA = storedAddEvents(HashA);
    const size_t addsOfB = storedAddEvents(HashB);
    ASSERT_EQ(curl(api("/downloads/add", magnet(HashA))), emptyAnswer("200 OK"));
    EXPECT_EQ(storedAddEvents(HashA), addsOfA + 1);
    const std::string head = curl("-I " + api("/play", magnet(HashA)));
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: video/x-msvideo\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"),
              std::string::npos) << head;
    EXPECT_EQ(queued(HashA)->getPriority(), Download::High);

    // Without a source the stream of a queued download waits: no head yet.
    {
        RawPeer waiting(client->getPort());
        waiting.send("GET /play?" + magnet(HashA) + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([] { return UploadManager::getInstance()->getUploadCount() == 1; }));
        pumpFor(std::chrono::milliseconds(50));
        waiting.collect();
        EXPECT_EQ(waiting.received(), "");
    }
    EXPECT_TRUE(waitUntil([] { return UploadManager::getInstance()->getUploadCount() == 0; }));

    // A completed entry whose file is gone makes way for a new download; "nodisk" keeps it
    // in memory.
    File::deleteFile(downloadFolder + "done.avi");
    const std::string headB = curl("-I " + api("/play", magnet(HashB, "done.avi") + "&nodisk=1"));
    EXPECT_NE(headB.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << headB;
    EXPECT_FALSE(downloads->findCompletedDownload(TTHValue(HashB)));
    ASSERT_TRUE(queued(HashB));
    EXPECT_TRUE(queued(HashB)->isMemoryOnly());
    EXPECT_EQ(queued(HashB)->getPriority(), Download::High);
    EXPECT_FALSE(File::exists(downloadFolder + "done.avi"));
    // Each download the routes added was reported once; streaming a queued one adds none.
    EXPECT_EQ(storedAddEvents(HashA), addsOfA + 1);
    EXPECT_EQ(storedAddEvents(HashB), addsOfB + 1);
}

TEST_F(HTTPConnectionDownloadsTest, playOfANewDownloadWithoutSourceEndsIn404AfterTheSearchTimeout)
{
    Settings::getInstance()->set(Settings::IntSetting::SearchTimeout, 1);
    RawPeer peer(client->getPort());
    peer.send("GET /play?" + magnet(HashC) + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] {
        peer.collect();
        return peer.isClosed();
    }));
    EXPECT_EQ(peer.received(), httptest::head("404 Not Found", "", 0, false));
    // The download stays queued; the end of its stream made it low.
    ASSERT_TRUE(queued(HashC));
    EXPECT_EQ(queued(HashC)->getPriority(), Download::Low);
    Settings::getInstance()->set(Settings::IntSetting::SearchTimeout, 10);
}

// A burst of adds from several clients at once is written in a few saves of the list,
// and each answer goes out only once its add is on disk: what a start reads when the last
// answer arrives (the loop stands still from then on, as after a kill) lists every one.
TEST_F(HTTPConnectionDownloadsTest, burstOfAddsIsSavedInAFewWritesBeforeItsAnswers)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    downloads->start(&poller, timeval {3600, 0});
    VirtualFileManager::getInstance()->startDiskWorker(&poller);
    const uint64_t writesBefore =
        downloads->getQueue().getStore().getSaveCount() + downloads->getQueue().getStore().getAppendCount();
    // A listing of the download folder opens it: an add looks its name up instead.
    File::ensureDirectory(sandbox.path() + "/downloads/");
    for (int i = 0; i < 50; ++i)
        sandbox.writeFile("downloads/other" + std::to_string(i) + ".avi", "x");
    const int listings = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(listings, 0);
    ASSERT_GE(inotify_add_watch(listings, (sandbox.path() + "/downloads/").c_str(), IN_OPEN), 0);

    constexpr int Clients = 4;
    constexpr int PerClient = 25;   // within the pipelining limit of one connection
    const auto tthOf = [](int i) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        return std::string(37, 'Q') + alphabet[i / 32] + alphabet[i % 32];
    };
    std::vector<std::unique_ptr<RawPeer>> burstClients;
    for (int c = 0; c < Clients; ++c) {
        std::string burst;
        for (int i = c * PerClient; i < (c + 1) * PerClient; ++i)
            burst += "GET /downloads/add?" + magnet(tthOf(i), "burst" + std::to_string(i) + ".avi") + "&" +
                     tokenQuery() + " HTTP/1.1\r\n\r\n";
        burstClients.push_back(std::make_unique<RawPeer>(client->getPort()));
        burstClients.back()->send(burst);
    }
    for (auto& peer : burstClients)
        ASSERT_TRUE(waitForAnswers(*peer, PerClient));

    const auto stored = DownloadList::readStored();
    const ListStore& store = downloads->getQueue().getStore();
    const uint64_t saves = store.getSaveCount() + store.getAppendCount() - writesBefore;
    int folderOpens = 0;
    char events[4096];
    for (ssize_t n; (n = read(listings, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            folderOpens += (event->mask & IN_ISDIR) != 0 && event->len == 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(listings);
    EXPECT_EQ(folderOpens, 0);
    for (int i = 0; i < Clients * PerClient; ++i) {
        EXPECT_EQ(stored.count(TTHValue(tthOf(i))), 1u) << i;
        downloads->deleteDownload(TTHValue(tthOf(i)));
    }
    EXPECT_GE(saves, 1u);
    EXPECT_LE(saves, static_cast<uint64_t>(Clients * PerClient / 5));
    VirtualFileManager::getInstance()->stopDiskWorker();
    downloads->stop();
}

// The list thread writes the lists: while it is stuck (a disk that does not answer), a
// change of the queue is not on disk and its answer waits, while the loop runs its tasks,
// answers other clients and shows the lists as they are now; once the disk lets go the
// write lands, then the answer. The thread of the files' data being stuck holds no list
// save and no answer.
TEST_F(HTTPConnectionDownloadsTest, answerWaitsForItsListWriteWhileTheLoopServesOthers)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    downloads->start(&poller, timeval {3600, 0});
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&poller);
    // What a start would read of HashA: its priority, or "" when it is not stored.
    const auto stored = [] {
        const auto entries = DownloadList::readStored();
        const auto found = entries.find(TTHValue(HashA));
        return found == entries.end() ? std::string() : found->second.entry.priority;
    };
    const std::string xt = "xt=urn:tree:tiger:" + HashA;
    struct Case
    {
        std::string path;
        std::string query;
        std::string before;   // stored until the change is on disk
        std::string after;
    };
    const std::vector<Case> cases = {
        {"/downloads/add", magnet(HashA), "", "normal"},
        {"/downloads/pause", xt, "normal", "pause"},
        {"/downloads/del", xt, "pause", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        StuckDisk data(files->getDiskWorker());
        StuckDisk flushes(files->getFlushWorker());
        auto lists = std::make_unique<StuckDisk>(files->getListWorker());
        RawPeer peer(client->getPort());
        peer.send("GET " + c.path + "?" + c.query + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(loopServesOthers());
        for (const char* read : {"/downloads", "/downloads/completed"}) {
            RawPeer reader(client->getPort());
            reader.send("GET " + std::string(read) + "?" + tokenQuery() + " HTTP/1.1\r\n\r\n");
            ASSERT_TRUE(waitForAnswers(reader, 1)) << read;
            EXPECT_EQ(reader.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reader.received();
            if (std::string(read) == "/downloads") {
                EXPECT_EQ(reader.received().find("<TTH>" + HashA + "</TTH>") != std::string::npos, !c.after.empty());
            }
        }
        pumpFor(std::chrono::milliseconds(150));
        peer.collect();
        EXPECT_EQ(peer.received(), "");
        EXPECT_EQ(stored(), c.before);

        lists->release();
        ASSERT_TRUE(waitForAnswers(peer, 1));
        EXPECT_EQ(peer.received(), emptyAnswer("200 OK"));
        EXPECT_EQ(stored(), c.after);
    }
    files->stopDiskWorker();
    downloads->stop();
}

// A stream plays what it has whether the lists are stored or not: with the list thread
// stuck, /play of a new download that has a source answers at once, GET and HEAD alike,
// and the download it added is on disk once the thread goes on.
TEST_F(HTTPConnectionDownloadsTest, playAnswersWithoutWaitingForTheListSave)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    downloads->start(&poller, timeval {3600, 0});
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&poller);
    for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const std::string tth = method == "GET" ? HashA : HashC;
        downloads->cacheSource(tth, "bob");
        auto lists = std::make_unique<StuckDisk>(files->getListWorker());
        RawPeer player(client->getPort());
        player.send(method + " /play?" + magnet(tth) + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] {
            player.collect();
            return player.received().find("\r\n\r\n") != std::string::npos;
        })) << player.received();
        EXPECT_EQ(player.received().find("HTTP/1.1 200 OK\r\n"), 0u) << player.received();
        EXPECT_NE(player.received().find("Content-Length: 1000\r\n"), std::string::npos);
        ASSERT_TRUE(queued(tth));
        EXPECT_FALSE(downloads->areListsStored());
        EXPECT_EQ(DownloadList::readStored().count(TTHValue(tth)), 0u);

        lists->release();
        ASSERT_TRUE(waitUntil([&] { return downloads->areListsStored(); }));
        const auto stored = DownloadList::readStored();
        ASSERT_EQ(stored.count(TTHValue(tth)), 1u);
        EXPECT_EQ(stored.at(TTHValue(tth)).entry.priority, "high");
    }
    files->stopDiskWorker();
    downloads->stop();
}

// Changes that come while a save is written wait for it and then share one save, whose
// end answers them all: the cost of an add does not grow with the queue's saves.
TEST_F(HTTPConnectionDownloadsTest, addsMadeWhileASaveIsWrittenShareTheNextSave)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    downloads->start(&poller, timeval {3600, 0});
    VirtualFileManager* files = VirtualFileManager::getInstance();
    files->startDiskWorker(&poller);
    RawPeer first(client->getPort());
    first.send("GET /downloads/add?" + magnet(HashB, "first.avi") + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
    pumpFor(std::chrono::milliseconds(50));
    auto lists = std::make_unique<StuckDisk>(files->getListWorker());
    const auto writes = [downloads] {
        return downloads->getQueue().getStore().getSaveCount() + downloads->getQueue().getStore().getAppendCount();
    };
    const uint64_t before = writes();
    // One at a time on one connection, as the page sends them, and a few side by side.
    constexpr int Adds = 30;
    const auto tthOf = [](int i) { return std::string(37, 'K') + "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[i / 32] + "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[i % 32]; };
    std::vector<std::unique_ptr<RawPeer>> adders;
    for (int i = 0; i < Adds; ++i) {
        adders.push_back(std::make_unique<RawPeer>(client->getPort()));
        adders.back()->send("GET /downloads/add?" + magnet(tthOf(i), "k" + std::to_string(i) + ".avi") + "&" + tokenQuery() +
                           " HTTP/1.1\r\n\r\n");
        pumpFor(std::chrono::milliseconds(2));
    }
    pumpFor(std::chrono::milliseconds(100));
    for (auto& peer : adders) {
        peer->collect();
        EXPECT_EQ(peer->received(), "");
    }
    // At most the save held on the thread and one more.
    EXPECT_LE(writes() - before, 1u);
    lists->release();
    for (auto& peer : adders) {
        ASSERT_TRUE(waitForAnswers(*peer, 1));
        EXPECT_EQ(peer->received(), emptyAnswer("200 OK"));
    }
    EXPECT_LE(writes() - before, 2u);
    const auto stored = DownloadList::readStored();
    for (int i = 0; i < Adds; ++i)
        EXPECT_EQ(stored.count(TTHValue(tthOf(i))), 1u) << i;
    files->stopDiskWorker();
    downloads->stop();
}

// A change that cannot be stored (a full or read-only disk) is kept and tried again: its
// answer says so (202, saved later), never a 200, and the lists still answer with the
// queue and the same word, which the page shows. Once the disk takes the lists again the
// change is stored, the word goes and the answers are 200 again.
TEST_F(HTTPConnectionDownloadsTest, aChangeThatCannotBeStoredIsKeptAndAnsweredAsSavedLater)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    // The upkeep tick, which tries failed saves again, every 150 ms.
    downloads->start(&poller, timeval {0, 50000});
    VirtualFileManager* files = VirtualFileManager::getInstance();
    for (const bool onThread : {false, true}) {
        SCOPED_TRACE(onThread ? "list thread" : "at once");
        if (onThread)
            files->startDiskWorker(&poller);
        // Neither the list's new text nor its journal can be written.
        const std::vector<std::string> blocked = {DownloadList::getPath() + ".new",
                                                  ListJournal::pathOf(DownloadList::getPath())};
        for (const std::string& folder : blocked) {
            // The journal the first round's pause left (what it holds is not checked here).
            if (File::isRegularFile(folder))
                File::deleteFile(folder);
            File::ensureDirectory(folder + "/blocker");
            File(folder + "/blocker", File::Write, File::Open | File::Create).close();
        }
        const std::string tth = onThread ? HashB : HashC;
        RawPeer peer(client->getPort());
        peer.send("GET /downloads/add?" + magnet(tth, "full.avi") + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitForAnswers(peer, 1));
        EXPECT_EQ(peer.received().rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << peer.received();
        EXPECT_NE(peer.received().find("<Saved>later</Saved>"), std::string::npos) << peer.received();
        EXPECT_TRUE(queued(tth));
        const auto lists = [&] {
            std::string answers;
            for (const char* read : {"/downloads", "/downloads/completed"}) {
                RawPeer list(client->getPort());
                list.send("GET " + std::string(read) + "?" + tokenQuery() + " HTTP/1.1\r\n\r\n");
                EXPECT_TRUE(waitForAnswers(list, 1)) << read;
                EXPECT_EQ(list.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << list.received();
                answers += list.received();
            }
            return answers;
        };
        const std::string whileFull = lists();
        EXPECT_NE(whileFull.find("<TTH>" + tth + "</TTH>"), std::string::npos) << whileFull;
        EXPECT_NE(whileFull.find("<Downloads Saved=\"later\">"), std::string::npos) << whileFull;
        // A further change is answered at once: it waits for the retry as the first one.
        RawPeer paused(client->getPort());
        paused.send("GET /downloads/pause?xt=urn:tree:tiger:" + tth + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitForAnswers(paused, 1));
        EXPECT_EQ(paused.received().rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << paused.received();

        for (const std::string& folder : blocked) {
            File::deleteFile(folder + "/blocker");
            ASSERT_EQ(rmdir(folder.c_str()), 0);
        }
        ASSERT_TRUE(waitUntil([&] { return downloads->getQueue().getStore().isStored(); }));
        const auto stored = DownloadList::readStored();
        ASSERT_EQ(stored.count(TTHValue(tth)), 1u);
        EXPECT_EQ(stored.at(TTHValue(tth)).entry.priority, "pause");
        EXPECT_EQ(lists().find("Saved="), std::string::npos);
        RawPeer again(client->getPort());
        again.send("GET /downloads/continue?xt=urn:tree:tiger:" + tth + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitForAnswers(again, 1));
        EXPECT_EQ(again.received(), emptyAnswer("200 OK"));
    }
    files->stopDiskWorker();
    downloads->stop();
}

// A new download whose name and size match a file of the download folder waits for that
// file's hash on the share loop: meanwhile the engine loop runs its tasks and answers other
// clients, while the answer and the requests behind it on its connection wait; then the
// answer is the one it always was. A connection gone by then gets nothing, and nothing
// is added for it.
TEST_F(HTTPConnectionDownloadsTest, sameNamedFileIsHashedOffTheLoopWhileItsAnswerWaits)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    ShareManager* share = ShareManager::getInstance();
    share->start(&poller);
    const std::string same = sandbox.writeFile("downloads/same.avi", std::string(1000, 's'));
    const std::string sameHash = rhashTTH(same);
    const std::string list = "GET /downloads/completed?" + tokenQuery() + " HTTP/1.1\r\n\r\n";
    struct Case
    {
        std::string method;
        std::string path;
        std::string tth;
        std::string answer;     // its head
        bool listsTheFile;      // the file turned out to be the download: listed as completed
    };
    const std::vector<Case> cases = {
        {"GET", "/downloads/add", sameHash, emptyAnswer("200 OK"), true},
        {"GET", "/downloads/add", HashC, emptyAnswer("200 OK"), false},
        {"HEAD", "/play", sameHash, "HTTP/1.1 200 OK\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.tth);
        LoopHold hold(share->getPoller());
        ASSERT_TRUE(waitUntil([&] { return hold.isHolding(); }));
        RawPeer peer(client->getPort());
        // After a /play answer the connection closes: nothing behind it is answered.
        const bool followUp = c.path != "/play";
        peer.send(c.method + " " + c.path + "?" + magnet(c.tth, "same.avi") + "&" + tokenQuery() +
                  " HTTP/1.1\r\n\r\n" + (followUp ? list : ""));
        ASSERT_TRUE(loopServesOthers());
        pumpFor(std::chrono::milliseconds(20));
        peer.collect();
        EXPECT_EQ(peer.received(), "");
        EXPECT_FALSE(queued(c.tth));

        hold.release();
        // A HEAD answer has no body; its connection closes after it.
        ASSERT_TRUE(followUp ? waitForAnswers(peer, 2) : waitUntil([&] {
            peer.collect();
            return peer.isClosed();
        }));
        EXPECT_EQ(peer.received().find(c.answer), 0u) << peer.received();
        const TTHValue tth(c.tth);
        EXPECT_EQ(downloads->findCompletedDownload(tth) != nullptr, c.listsTheFile);
        if (followUp) {
            EXPECT_EQ(peer.received().find("<TTH>" + c.tth + "</TTH>") != std::string::npos, c.listsTheFile);
        }
        if (!c.listsTheFile) {
            ASSERT_TRUE(queued(c.tth));
            EXPECT_EQ(queued(c.tth)->getName(), "same(1).avi");
            downloads->deleteDownload(tth);
        }
        downloads->removeCompletedDownload(tth);
    }

    {
        LoopHold hold(share->getPoller());
        ASSERT_TRUE(waitUntil([&] { return hold.isHolding(); }));
        RawPeer gone(client->getPort());
        gone.send("GET /downloads/add?" + magnet(HashB, "same.avi") + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        pumpFor(std::chrono::milliseconds(50));
        // The connection goes (with the API) while its route waits.
        stopClient();
    }
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(queued(HashB));
    share->stop();
}

} // namespace

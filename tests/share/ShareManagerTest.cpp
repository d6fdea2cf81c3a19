#include "share/ShareManager.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LoopPump.h"
#include "Poller.h"
#include "ShareFixture.h"
#include "TestHub.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "netcore/ClientManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"

using namespace std::chrono_literals;

namespace
{
// A file path that is a pipe nobody reads: a write into it stops once 4 KiB wait there,
// like a disk that does not answer. A guard thread lets it go after a generous deadline,
// so code that waits on the stuck writer fails the test instead of hanging it.
class StuckWrite
{
public:
    explicit StuckWrite(const std::string& path) : m_path(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            return;
        m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0)
            m_capacity = fcntl(m_fd, F_SETPIPE_SZ, 4096);
        m_guard = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_releasedByGuard = !m_wake.wait_for(lock, 60s, [this] { return m_release; });
            lock.unlock();
            // Gone from the folder before it lets go, so the next write makes a file.
            unlink(m_path.c_str());
            drain();
        });
    }
    ~StuckWrite() { release(); }

    bool isReady() const { return m_fd >= 0 && m_capacity > 0; }
    // The writer filled the pipe: it waits in its write.
    bool isFull() const
    {
        int waiting = 0;
        return ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting >= m_capacity;
    }
    // Reads until the writer closes its end; what it wrote.
    std::string release()
    {
        if (m_guard.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_release = true;
            }
            m_wake.notify_all();
            m_guard.join();
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return m_written;
    }
    bool releasedByGuard() const { return m_releasedByGuard; }

private:
    void drain()
    {
        char buffer[4096];
        for (;;) {
            pollfd ready {m_fd, POLLIN, 0};
            if (poll(&ready, 1, 60000) <= 0)
                return;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0)
                m_written.append(buffer, static_cast<size_t>(n));
        }
    }

    std::string m_path;
    int m_fd = -1;
    int m_capacity = 0;
    std::string m_written;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_release = false;
    bool m_releasedByGuard = false;
    std::thread m_guard;
};
} // namespace

class ShareManagerTest : public ShareFixture
{
protected:
    void SetUp() override
    {
        ShareFixture::SetUp();
        Settings* settings = Settings::getInstance();
        settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
        settings->set(Settings::IntSetting::HubPort, m_testHub.port());
        settings->set(Settings::StrSetting::ConnectionMode, "passive");
        settings->set(Settings::StrSetting::Nick, "tester");
        settings->set(Settings::IntSetting::UploadSlots, 30);
        ASSERT_TRUE(m_engine.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_engine);
        m_hub = std::make_unique<HubClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hub.get()));
        m_manager = ShareManager::getInstance();
    }
    void TearDown() override
    {
        ShareManager::destroyInstance();
        ClientManager::getInstance()->removeClient(m_hub.get());
        pump();
        m_hub.reset();
        ClientManager::getInstance()->setPoller(nullptr);
        ShareFixture::TearDown();
    }

    void pump() { m_loop.pump(); }
    bool waitUntil(const std::function<bool()>& done) { return m_loop.waitUntil(done); }

    bool loggedIn() const { return m_hub->getHubConnection() && m_hub->getHubConnection()->isLoggedIn(); }

    TestHub m_testHub;
    Poller m_engine;
    LoopPump m_loop {m_engine};
    std::unique_ptr<HubClient> m_hub;
    ShareManager* m_manager = nullptr;
};

TEST_F(ShareManagerTest, shareThreadHashesAndTheHubLearnsTheSize)
{
    m_manager->stop();   // never started: nothing happens
    EXPECT_EQ(nullptr, m_manager->getPoller());
    write("Films/a.avi", std::string(3000, 'x'));
    write(".Hidden/b.avi", "hidden root");
    m_manager->start(&m_engine);
    ASSERT_NE(nullptr, m_manager->getPoller());

    EXPECT_TRUE(m_manager->addShare("Films", folder("Films")));
    EXPECT_TRUE(m_manager->addShare("hidden", folder(".Hidden")));   // refused, reported as success
    EXPECT_EQ(0u, m_manager->getShareRoots().count("hidden"));
    // Kernel file systems are refused outright: their files never end or never hold still.
    EXPECT_FALSE(m_manager->addShare("proc", Path("/proc/self/", Path::Directory)));
    EXPECT_FALSE(m_manager->addShare("pagemap", Path("/proc/self/pagemap", Path::File)));
    EXPECT_FALSE(m_manager->addSharedFile("maps", Path("/proc/self/maps", Path::File), TTHValue(std::string(39, 'Q')), 0));
    EXPECT_EQ(1u, m_manager->getShareRoots().size());
    ASSERT_TRUE(waitUntil([&] { return m_hub->getShareSize() == 3000; }));

    const TTHValue tth(rhashTTH(at("Films/a.avi")));
    ASSERT_TRUE(waitUntil([&] { return m_manager->getFileSize(tth) == 3000; }));
    EXPECT_EQ(-1, m_manager->getFileSize(TTHValue(std::string(39, 'Z'))));
    EXPECT_FALSE(m_manager->getFileList()->empty());

    _VirtualFileHandle* handle = m_manager->openSharedFile(tth);
    ASSERT_NE(nullptr, handle);
    VirtualFileManager::getInstance()->closeHandle(handle);
    // Deleted from the disk: no handle, even while the index still has the file.
    ASSERT_EQ(0, unlink(at("Films/a.avi").c_str()));
    EXPECT_EQ(3000, m_manager->getFileSize(tth));
    EXPECT_EQ(nullptr, m_manager->openSharedFile(tth));
    // Something in its place that cannot be opened as the file: no handle either.
    ASSERT_EQ(0, mkdir(at("Films/a.avi").c_str(), 0755));
    EXPECT_EQ(nullptr, m_manager->openSharedFile(tth));
    EXPECT_EQ(0u, VirtualFileManager::getInstance()->openFileCount());

    m_manager->stop();
    EXPECT_EQ(nullptr, m_manager->getPoller());
    m_manager->stop();
    // Started again, it scans and hashes again.
    write("More/b.avi", std::string(1000, 'y'));
    m_manager->start(&m_engine);
    ASSERT_TRUE(m_manager->addShare("More", folder("More")));
    EXPECT_TRUE(waitUntil([&] { return m_manager->getFileSize(TTHValue(rhashTTH(at("More/b.avi")))) == 1000; }));
    m_manager->stop();
}

TEST_F(ShareManagerTest, folderBrowserListsMountPointsFoldersAndStatuses)
{
    int status = -1;
    const std::vector<Path> mounts = m_manager->listDirectory(Path("/", Path::Directory), status);
    EXPECT_EQ(0, status);
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ("/", mounts.front().getPath());
    EXPECT_TRUE(mounts.front().isDrive());

    write("Dir/b.txt", "b");
    write("Dir/a.txt", "a");
    write("Dir/Sub/c.txt", "c");
    const std::vector<Path> entries = m_manager->listDirectory(folder("Dir"), status);
    EXPECT_EQ(0, status);
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(at("Dir/Sub/"), entries[0].getPath());
    EXPECT_EQ(at("Dir/a.txt"), entries[1].getPath());
    EXPECT_EQ(at("Dir/b.txt"), entries[2].getPath());

    EXPECT_TRUE(m_manager->listDirectory(folder("Missing"), status).empty());
    EXPECT_EQ(2, status);
    m_manager->listDirectory(file("Dir/a.txt"), status);
    EXPECT_EQ(3, status);
}

TEST_F(ShareManagerTest, answersPassiveSearchesThroughTheHubOnlyWhenActive)
{
    const std::string film = write("Films/The Matrix.avi", std::string(700, 'm'));
    const TTHValue tth(rhashTTH(film));
    m_manager->start(&m_engine);
    ASSERT_TRUE(m_manager->addShare("Films", folder("Films")));
    ASSERT_TRUE(waitUntil([&] { return loggedIn() && m_manager->getFileSize(tth) == 700; }));
    const int us = m_testHub.indexOf("tester");
    ASSERT_GE(us, 0);
    const std::string answer = "$SR tester films/the matrix.avi\x05" "700 10/30\x05TTH:" + tth.toBase32() +
                               " (127.0.0.1:" + std::to_string(m_testHub.port()) + ")\x05searcher|";

    // Passive ourselves: a passive searcher could never reach us, so no answer.
    ASSERT_TRUE(m_testHub.sendTo("tester", "$Search Hub:searcher F?T?0?1?matrix|"));
    ASSERT_TRUE(m_testHub.sendTo("tester", "$HubName marker|"));
    ASSERT_TRUE(waitUntil([&] { return m_hub->getHubConnection()->getHubName() == "marker"; }));
    EXPECT_EQ(std::string::npos, m_testHub.received(us).find("$SR "));

    m_hub->setMode(HubClient::Active);
    ASSERT_TRUE(m_testHub.sendTo("tester", "$Search Hub:searcher F?T?0?1?matrix|"));
    ASSERT_TRUE(waitUntil([&] { return m_testHub.received(us).find("$SR ") != std::string::npos; }));
    const std::string sent = m_testHub.received(us);
    EXPECT_EQ(answer, sent.substr(sent.find("$SR "), answer.size()));

    // Uploads turned off: nothing is offered that could not be fetched.
    UploadManager::getInstance()->setEnabled(false);
    ASSERT_TRUE(m_testHub.sendTo("tester", "$Search Hub:searcher F?T?0?1?matrix|"));
    ASSERT_TRUE(m_testHub.sendTo("tester", "$HubName marker 2|"));
    ASSERT_TRUE(waitUntil([&] { return m_hub->getHubConnection()->getHubName() == "marker 2"; }));
    UploadManager::getInstance()->setEnabled(true);
    EXPECT_EQ(m_testHub.countSent(us, "$SR "), 1u);
    m_manager->stop();
}

// The engine thread uses the share while the share thread scans it; a root removed in
// the middle of its rescan stays removed.
TEST_F(ShareManagerTest, engineThreadUsesTheShareWhileItIsScanned)
{
    for (int i = 0; i < 200; ++i)
        write("Films/Part " + std::to_string(i / 20) + "/file" + std::to_string(i) + ".avi",
              std::string(4096, static_cast<char>('a' + i % 26)));
    m_manager->start(&m_engine);
    ASSERT_TRUE(m_manager->addShare("Films", folder("Films")));
    DCParser::SearchCommand search;
    search.query = "file";
    search.type = 1;
    ASSERT_TRUE(waitUntil([&] {
        m_manager->search(search);
        m_manager->getFileListBz2();
        return m_manager->getShareRoots().at("films").getSize() > 0 || !m_manager->search(search).empty();
    }));
    EXPECT_TRUE(m_manager->removeShare("films"));
    const std::string empty = "<FileListing Version=\"1\" Base=\"/\"/>\r\n";
    // The file list is built from the tree as it is now; the search index follows at the
    // next save of share.xml.
    ASSERT_TRUE(waitUntil([&] { return *m_manager->getFileList() == empty && m_manager->search(search).empty(); }));
    EXPECT_TRUE(m_manager->getShareRoots().empty());
    m_manager->stop();
}

// share.xml is written from a copy of the tree: while the share thread's write waits on a
// disk that does not answer, the engine loop still looks files up and its timer still
// gives the hub the share size.
TEST_F(ShareManagerTest, engineLoopGoesOnWhileShareXmlWaitsForTheDisk)
{
    const std::string name(60, 'n');
    for (int i = 0; i < 80; ++i)
        write("Films/" + name + std::to_string(i) + ".avi", std::string(1, static_cast<char>('a' + i % 26)));
    const std::string last = write("More/last.avi", "last");
    const std::string sharePath = dataPath + "share.xml";
    m_manager->start(&m_engine);
    ASSERT_TRUE(m_manager->addShare("Films", folder("Films")));
    const TTHValue tth(rhashTTH(at("Films/" + name + "0.avi")));
    ASSERT_TRUE(waitUntil([&] {
        return m_manager->getFileSize(tth) == 1 && !File::exists(sharePath + ".tmp") &&
               m_sandbox.readFile("data/share.xml").find(name + "79.avi") != std::string::npos;
    }));

    StuckWrite disk(sharePath + ".tmp");
    ASSERT_TRUE(disk.isReady());
    ASSERT_TRUE(m_manager->addShare("More", folder("More")));   // saved at the next tick
    ASSERT_TRUE(waitFor([&] { return disk.isFull(); }, 10s));
    m_hub->setShareSize(0);
    EXPECT_TRUE(waitUntil([&] {
        return disk.isFull() && m_hub->getShareSize() == 80 && m_manager->getFileSize(tth) == 1 &&
               m_manager->getShareRoots().count("more") == 1;
    }));
    const std::string written = disk.release();
    EXPECT_FALSE(disk.releasedByGuard());
    EXPECT_NE(std::string::npos, written.find(name + "79.avi"));
    EXPECT_NE(std::string::npos, written.find("</Shares>"));

    // Once the disk answers again the new root is scanned and saved.
    EXPECT_TRUE(waitUntil([&] { return m_manager->getFileSize(TTHValue(rhashTTH(last))) == 4; }));
    m_manager->stop();
}

// A peer's file list is built and compressed on the share loop, not the engine loop, and
// handed back there; once built it is kept and given at once until the share changes.
TEST_F(ShareManagerTest, fileListIsBuiltOnTheShareLoopAndKept)
{
    write("Films/a.avi", std::string(3000, 'x'));
    m_manager->start(&m_engine);
    ASSERT_TRUE(m_manager->addShare("Films", folder("Films")));
    ASSERT_TRUE(waitUntil([&] { return m_manager->getFileSize(TTHValue(rhashTTH(at("Films/a.avi")))) == 3000; }));

    // The share loop is held: the engine loop goes on, the list waits.
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    struct Hold : Poller::Task
    {
        std::mutex* mutex;
        std::condition_variable* wake;
        bool* open;
        void run() override
        {
            std::unique_lock<std::mutex> lock(*mutex);
            wake->wait(lock, [this] { return *open; });
        }
    };
    auto* hold = new Hold;
    hold->mutex = &mutex;
    hold->wake = &wake;
    hold->open = &open;
    m_manager->getTreePoller()->post(hold);
    SharedBuffer list;
    int answers = 0;
    m_manager->requestFileList(true, [&](const SharedBuffer& built) {
        list = built;
        ++answers;
    });
    for (int i = 0; i < 5; ++i)
        pump();
    EXPECT_EQ(answers, 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    wake.notify_all();
    ASSERT_TRUE(waitUntil([&] { return answers == 1; }));
    // Kept and handed out as the same buffer, not a copy.
    EXPECT_EQ(list, m_manager->getFileListBz2());
    EXPECT_NE(list->find("BZh9"), std::string::npos);

    m_manager->requestFileList(true, [&](const SharedBuffer& kept) {
        EXPECT_EQ(kept, list);
        ++answers;
    });
    EXPECT_EQ(answers, 2);
    m_manager->stop();
}

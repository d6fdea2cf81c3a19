// Uploads over real loopback connections: a shared file's range arrives byte for byte,
// a stream follows a memory file as its chunks complete, and the speed limit holds back
// normal uploads but not slot-free ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../virtualfile/VirtualFileTestKit.h"
#include "Settings.h"
#include "UploadTestKit.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace nettest;
using namespace uptest;
using namespace vftest;

namespace
{
class UploadConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_poller.initPriorities(Poller::PriorityCount));
        m_manager = UploadManager::getInstance();
        m_manager->setPoller(&m_poller);
        m_manager->addListener(&m_finished);
        m_files = VirtualFileManager::getInstance();
        m_client.setPoller(&m_poller);
        evconnlistener* listener = m_poller.listenTCP(Loopback, 0, &m_client);
        ASSERT_NE(listener, nullptr);
        m_peer = std::make_unique<Peer>(listenerPort(listener));
        ASSERT_TRUE(pumpUntil(m_poller, [&] { return m_client.last != nullptr; }));
        m_connection = m_client.last;
        m_manager->addConnection(m_connection);
    }
    void TearDown() override
    {
        m_client.closeAll();
        EXPECT_EQ(m_manager->getConnectionCount(), 0u);
        EXPECT_EQ(m_files->openFileCount(), 0u);
        UploadManager::destroyInstance();
        VirtualFileManager::destroyInstance();
        Settings::destroyInstance();
    }

    bool receive(size_t bytes)
    {
        return pumpUntil(m_poller, [&] {
            m_peer->drain();
            return m_peer->received.size() >= bytes;
        });
    }

    // A download filled the chunk at offset.
    void completeAt(_VirtualFileHandle* download, uint64_t offset, uint64_t length)
    {
        VirtualFileChunk* chunk = download->getFile().getChunkForDownload(length, offset);
        ASSERT_EQ(chunk->getOffset(), offset);
        fill(chunk);
        m_files->chunkDone(download, chunk);
    }

    Poller m_poller;
    Sandbox m_box;
    UploadClient m_client;
    std::unique_ptr<Peer> m_peer;
    TestUploadConnection* m_connection = nullptr;
    UploadManager* m_manager = nullptr;
    VirtualFileManager* m_files = nullptr;
    FinishedRecorder m_finished;
};
} // namespace

TEST_F(UploadConnectionTest, sendsTheRequestedRangeOfASharedFile)
{
    // Larger than one 4 MiB block, so the upload takes several turns of the loop.
    const uint64_t size = (9ull << 20) + 12345;
    const std::string path = m_box.writeFile("share/film.avi", bytes(0, size));
    _VirtualFileHandle* handle = m_files->openFile(tth(), size, Path(path, Path::File), true);
    const uint64_t start = 777;
    const uint64_t length = size - start - 1000;
    ASSERT_NE(m_manager->startUpload(m_connection, handle, start, length, false), nullptr);
    m_connection->enableWrite();
    ASSERT_TRUE(receive(length));
    EXPECT_TRUE(m_peer->received == bytes(start, length));
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_connection->getUpload() == nullptr; }));
    EXPECT_EQ(m_finished.tths, std::vector<std::string> {tth().toBase32()});
    EXPECT_EQ(m_files->openFileCount(), 0u);   // the upload closed its handle
    EXPECT_EQ(m_manager->getUploadCount(), 0u);
    EXPECT_GE(m_connection->getSentTotal(), length);
}

TEST_F(UploadConnectionTest, sharedFileThatShrankEndsTheUpload)
{
    const uint64_t size = 3ull << 20;
    const std::string path = m_box.writeFile("share/film.avi", bytes(0, size));
    _VirtualFileHandle* handle = m_files->openFile(tth(), size, Path(path, Path::File), true);
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    ASSERT_NE(m_manager->startUpload(m_connection, handle, 0, size, false), nullptr);
    m_connection->enableWrite();
    // The missing bytes never come: the connection closes instead of waiting for them.
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_client.last == nullptr; }));
    EXPECT_EQ(m_files->openFileCount(), 0u);
}

// A stream follows its file as chunks complete, from memory or from the data file of a
// download on disk (also across the rename that completion makes), and waits at a gap.
// While it carries file data the connection's events wait behind every other connection's.
TEST_F(UploadConnectionTest, streamFollowsAFileAsItFills)
{
    const uint64_t size = 300000;
    Settings::getInstance()->set(Settings::Int64Setting::UploadSpeed, 1);   // ignored by streams
    for (const bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "disk" : "memory");
        m_peer->received.clear();
        IncompleteFolder folder;
        _VirtualFileHandle* download = onDisk
                                           ? m_files->openFile(tth(), size, Path(folder.dataFile(), Path::File), false)
                                           : m_files->openMemoryFile(tth(), size);
        completeAt(download, 0, 100000);
        completeAt(download, 200000, 100000);   // beyond a gap: not sent before the gap fills
        ASSERT_NE(m_manager->startUpload(m_connection, m_files->duplicateHandle(download), 0, size, true), nullptr);
        EXPECT_EQ(bufferevent_get_priority(m_connection->getBufferEvent()), Poller::PriorityBulk);
        m_connection->enableWrite();
        ASSERT_TRUE(receive(100000));
        for (int i = 0; i < 20; ++i)
            pump(m_poller);
        m_peer->drain();
        EXPECT_EQ(m_peer->received.size(), 100000u);   // waits at the gap
        EXPECT_NE(m_connection->getUpload(), nullptr);
        if (onDisk) {
            ASSERT_EQ(m_files->renameFile(download, "renamed.bin"), VirtualFile::RenameResult::Renamed);
        }
        completeAt(download, 100000, 100000);   // onData wakes the connection
        ASSERT_TRUE(receive(size));
        EXPECT_TRUE(m_peer->received == bytes(0, size));
        EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_connection->getUpload() == nullptr; }));
        EXPECT_EQ(bufferevent_get_priority(m_connection->getBufferEvent()), Poller::PriorityDefault);
        m_files->closeHandle(download);
    }
}

TEST_F(UploadConnectionTest, speedLimitHoldsANormalUploadToItsAllowance)
{
    Settings::getInstance()->set(Settings::Int64Setting::UploadSpeed, 1000);
    timeval now {5000, 0};
    m_manager->setClock([&] { return now; });
    m_manager->setPoller(&m_poller);   // mark at 5000
    const std::string path = m_box.writeFile("share/a.bin", bytes(0, 5000));
    ASSERT_NE(m_manager->startUpload(m_connection, m_files->openFile(tth(), 5000, Path(path, Path::File), true), 0,
                                     5000, false), nullptr);
    EXPECT_EQ(m_connection->sendUploadData(), 0u);   // nothing allowed in the mark's second
    now.tv_sec = 5002;
    EXPECT_EQ(m_connection->sendUploadData(), 2000u);
    EXPECT_EQ(m_connection->sendUploadData(), 0u);   // the mark moved to 5002
    ASSERT_TRUE(receive(2000));
    now.tv_sec = 5003;
    m_connection->enableWrite();
    ASSERT_TRUE(receive(3000));
    now.tv_sec = 5010;
    ASSERT_TRUE(receive(5000));
    EXPECT_TRUE(m_peer->received == bytes(0, 5000));
    EXPECT_TRUE(pumpUntil(m_poller, [&] { return m_connection->getUpload() == nullptr; }));
}

// The registry of open files: handles, readers, the next-chunk choice ahead of the
// streams, memory windows, and readers waiting for data through their listeners.
#include <gtest/gtest.h>

#include <vector>

#include "Settings.h"
#include "VirtualFileTestKit.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace vftest;

namespace
{
class Recorder : public VirtualFileHandleListener
{
public:
    void onData(VirtualFileChunk* chunk) override { offsets.push_back(chunk->getOffset()); }
    std::vector<uint64_t> offsets;
};

class VirtualFileManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = VirtualFileManager::getInstance();
        Settings::getInstance()->set(Settings::IntSetting::DownloadBufferSize, 1000);
        Settings::getInstance()->set(Settings::IntSetting::DownloadMinChunkSize, 10);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_manager->openFileCount(), 0u);
        VirtualFileManager::destroyInstance();
        Settings::destroyInstance();
    }

    // Requests, fills and completes the next chunk; its offset and size.
    std::pair<uint64_t, uint64_t> complete(_VirtualFileHandle* handle, uint32_t largest)
    {
        VirtualFileChunk* chunk = m_manager->requestChunk(handle, largest);
        if (!chunk)
            return {~0ull, 0};
        fill(chunk);
        const std::pair<uint64_t, uint64_t> where {chunk->getOffset(), chunk->getSize()};
        m_manager->chunkDone(handle, chunk);
        return where;
    }

    VirtualFileManager* m_manager = nullptr;
};

using Chunk = std::pair<uint64_t, uint64_t>;
} // namespace

TEST_F(VirtualFileManagerTest, withoutReadersChunksGrowFromTheStart)
{
    _VirtualFileHandle* handle = m_manager->openMemoryFile(tth(), 100000);
    // Nothing covered: the larger of size / 24576 (4) and the minimum (10).
    EXPECT_EQ(complete(handle, 400), (Chunk {0, 10}));
    // 10 of the 1000-byte window covered: 400 * 10 / 1000 = 4, still the minimum.
    EXPECT_EQ(complete(handle, 400), (Chunk {10, 10}));
    VirtualFileChunk* big = handle->getFile().getChunkForDownload(480, 20);
    fill(big);
    m_manager->chunkDone(handle, big);
    // 500 covered: half the largest size; then 700 and 980 covered.
    EXPECT_EQ(complete(handle, 400), (Chunk {500, 200}));
    EXPECT_EQ(complete(handle, 400), (Chunk {700, 280}));
    EXPECT_EQ(complete(handle, 400), (Chunk {980, 392}));
    // A whole window covered: a memory file waits, a disk file takes the largest size.
    EXPECT_EQ(m_manager->requestChunk(handle, 400), nullptr);
    m_manager->closeHandle(handle);

    IncompleteFolder folder;
    _VirtualFileHandle* disk = m_manager->openFile(tth('D'), 100000, Path(folder.dataFile(), Path::File), false);
    VirtualFileChunk* first = disk->getFile().getChunkForDownload(1000, 0);
    fill(first);
    m_manager->chunkDone(disk, first);
    EXPECT_EQ(complete(disk, 400), (Chunk {1000, 400}));
    m_manager->closeHandle(disk);
}

// The source's rate lifts a caught-up stream's chunk above the window rule, never past
// the largest size, and never below what the rule gives.
TEST_F(VirtualFileManagerTest, sourceRateFloorsTheChunkWithinTheLargestSize)
{
    struct Case
    {
        uint64_t covered;   // bytes complete from offset 0 before the request
        uint64_t floor;
        uint64_t expected;
    };
    const Case cases[] = {
        {0, 0, 10},        // the rule alone: the minimum
        {0, 150, 150},     // a caught-up stream takes the source's second
        {0, 1000, 400},    // capped by the largest size
        {500, 100, 200},   // the window's share is larger than the floor
        {500, 300, 300},
    };
    for (const Case& c : cases) {
        _VirtualFileHandle* handle = m_manager->openMemoryFile(tth(), 100000);
        if (c.covered) {
            VirtualFileChunk* head = handle->getFile().getChunkForDownload(c.covered, 0);
            fill(head);
            m_manager->chunkDone(handle, head);
        }
        VirtualFileChunk* chunk = m_manager->requestChunk(handle, 400, c.floor);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->getOffset(), c.covered) << c.floor;
        EXPECT_EQ(chunk->getSize(), c.expected) << c.covered << " covered, floor " << c.floor;
        m_manager->closeHandle(handle);
    }
}

TEST_F(VirtualFileManagerTest, hugeFileStartsWithItsShareOfChunks)
{
    Settings::destroyInstance();   // the built-in sizes
    _VirtualFileHandle* handle = m_manager->openMemoryFile(tth(), 10ull << 30);
    VirtualFileChunk* chunk = m_manager->requestChunk(handle, 4194304);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->getOffset(), 0u);
    EXPECT_EQ(chunk->getSize(), 436906u);   // 10 GiB / 24576
    m_manager->closeHandle(handle);
}

TEST_F(VirtualFileManagerTest, readersTakeTurnsAndEachGetsTheGapAheadOfIt)
{
    _VirtualFileHandle* download = m_manager->openMemoryFile(tth(), 100000);
    _VirtualFileHandle* first = m_manager->duplicateHandle(download);
    _VirtualFileHandle* second = m_manager->duplicateHandle(download);
    m_manager->setReadOffset(first, 2000);
    m_manager->setReadOffset(second, 50000);
    m_manager->addReader(first);
    m_manager->addReader(second);
    // W is 500 per reader; nothing covered: chunks of the minimum size.
    EXPECT_EQ(complete(download, 400), (Chunk {2000, 10}));
    EXPECT_EQ(complete(download, 400), (Chunk {50000, 10}));
    // The first reader's turn again: 10 of its 500 covered, 400 * 10 / 500 = 8 -> 10.
    EXPECT_EQ(complete(download, 400), (Chunk {2010, 10}));
    VirtualFileChunk* wide = download->getFile().getChunkForDownload(240, 50010);
    fill(wide);
    m_manager->chunkDone(download, wide);
    // 250 of 500 ahead of the second reader: 200.
    EXPECT_EQ(complete(download, 400), (Chunk {50250, 200}));
    m_manager->closeHandle(first);   // leaves the rotation
    EXPECT_EQ(complete(download, 400), (Chunk {50450, 180}));   // W 1000 again, 450 covered
    m_manager->closeHandle(second);
    m_manager->closeHandle(download);
}

TEST_F(VirtualFileManagerTest, memoryStreamDropsWhatItsReaderLeftBehind)
{
    _VirtualFileHandle* download = m_manager->openMemoryFile(tth(), 10000);
    _VirtualFileHandle* stream = m_manager->duplicateHandle(download);
    m_manager->addReader(stream);
    for (uint64_t offset = 0; offset < 3000; offset += 500) {
        VirtualFileChunk* chunk = download->getFile().getChunkForDownload(500, offset);
        fill(chunk);
        m_manager->chunkDone(download, chunk);
    }
    m_manager->setReadOffset(stream, 1200);
    std::string buffer(100, '\0');
    ASSERT_EQ(stream->read(buffer.data(), 100), 100);
    EXPECT_EQ(buffer, bytes(1200, 100));
    // Window [1300, 2300): [1000,1500) starts before but ends inside, [1500,2000) and
    // [2000,2500) start inside; the rest goes.
    std::vector<uint64_t> left;
    for (const auto& entry : download->getFile().getChunks())
        left.push_back(entry.first);
    EXPECT_EQ(left, (std::vector<uint64_t> {1000, 1500, 2000}));
    // Going back to dropped bytes finds nothing until they are fetched again.
    m_manager->setReadOffset(stream, 0);
    EXPECT_EQ(stream->read(buffer.data(), 100), 0);
    m_manager->closeHandle(stream);
    m_manager->closeHandle(download);
}

TEST_F(VirtualFileManagerTest, readerWaitsForDataAndHearsWhenItArrives)
{
    _VirtualFileHandle* download = m_manager->openMemoryFile(tth(), 1000);
    _VirtualFileHandle* upload = m_manager->duplicateHandle(download);   // not a stream
    _VirtualFileHandle* stream = m_manager->duplicateHandle(download);
    m_manager->addReader(stream);
    Recorder uploadHears;
    Recorder streamHears;
    upload->addListener(&uploadHears);
    stream->addListener(&streamHears);
    m_manager->setReadOffset(upload, 300);

    VirtualFileChunk* chunk = download->getFile().getChunkForDownload(1000, 0);
    std::string buffer(1000, '\0');
    const std::string head = bytes(0, 500);
    ASSERT_TRUE(chunk->write(head.data(), head.size()));
    EXPECT_EQ(upload->read(buffer.data(), 1000), 0);   // arrived, but the chunk is not full
    EXPECT_EQ(upload->getReadOffset(), 300u);
    fill(chunk);
    m_manager->chunkDone(download, chunk);
    EXPECT_EQ(uploadHears.offsets, std::vector<uint64_t> {0});
    EXPECT_EQ(streamHears.offsets, std::vector<uint64_t> {0});
    ASSERT_EQ(upload->read(buffer.data(), 1000), 700);
    EXPECT_EQ(buffer.substr(0, 700), bytes(300, 700));
    EXPECT_EQ(upload->getReadOffset(), 1000u);
    EXPECT_EQ(upload->read(buffer.data(), 1000), 0);   // at the end
    upload->removeListener(&uploadHears);
    stream->removeListener(&streamHears);
    m_manager->closeHandle(upload);
    m_manager->closeHandle(stream);
    m_manager->closeHandle(download);
}

TEST_F(VirtualFileManagerTest, oneFilePerTTHUntilItsLastHandleCloses)
{
    IncompleteFolder folder;
    _VirtualFileHandle* a = m_manager->openFile(tth(), 100, Path(folder.dataFile("a.part"), Path::File), false);
    _VirtualFileHandle* b = m_manager->openFile(tth(), 100, Path(folder.dataFile("b.part"), Path::File), false);
    EXPECT_EQ(&a->getFile(), &b->getFile());   // the second path is ignored
    EXPECT_EQ(b->getPath().getNativePath(), folder.dataFile("a.part"));
    EXPECT_EQ(m_manager->findEntry(tth())->handleCount(), 2u);
    m_manager->closeHandle(a);
    EXPECT_EQ(m_manager->openFileCount(), 1u);
    m_manager->closeHandle(b);
    EXPECT_EQ(m_manager->openFileCount(), 0u);
    EXPECT_EQ(m_manager->findEntry(tth()), nullptr);
}

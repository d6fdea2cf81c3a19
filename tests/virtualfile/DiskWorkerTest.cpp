// Chunk writes on the disk thread and data flushes on the flush thread: the loop goes on
// while the disk is stuck, writes go on while a flush is stuck, the side file claims a
// chunk only after the flush that covers it returned, a complete file is durable only
// then, and closing a file whose write waits is safe.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "File.h"
#include "FullDisk.h"
#include "LoopPump.h"
#include "Poller.h"
#include "Settings.h"
#include "StuckDisk.h"
#include "VirtualFileTestKit.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace vftest;

namespace
{
constexpr uint64_t ChunkSize = 1000;

class DiskWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = VirtualFileManager::getInstance();
        m_manager->setDiskListener([this](const TTHValue&) { ++m_outcomes; });
        m_manager->startDiskWorker(&m_loop);
        m_handle = m_manager->openFile(tth(), 3 * ChunkSize, Path(m_folder.dataFile(), Path::File), false);
    }
    void TearDown() override
    {
        if (m_handle)
            m_manager->closeHandle(m_handle);
        m_manager->stopDiskWorker();
        EXPECT_EQ(m_manager->openFileCount(), 0u);
        VirtualFileManager::destroyInstance();
        Settings::destroyInstance();
    }

    VirtualFile& file() { return m_handle->getFile(); }
    // Fills and completes the chunk at offset.
    void complete(uint64_t offset)
    {
        VirtualFileChunk* chunk = file().getChunkForDownload(ChunkSize, offset);
        ASSERT_EQ(chunk->getOffset(), offset);
        fill(chunk);
        m_manager->chunkDone(m_handle, chunk);
    }
    std::string sideFile() const
    {
        const std::string path = VirtualFileSerializer::getPath(tth());
        return File::exists(path) ? File(path, File::Read, File::Open).readAll() : std::string();
    }
    bool claims(uint64_t offset, uint64_t size) const
    {
        return sideFile().find("offset=\"" + std::to_string(offset) + "\" size=\"" + std::to_string(size) + "\"")
               != std::string::npos;
    }

    IncompleteFolder m_folder;
    Poller m_loop;
    LoopPump m_pump {m_loop};
    VirtualFileManager* m_manager = nullptr;
    _VirtualFileHandle* m_handle = nullptr;
    int m_outcomes = 0;
};
} // namespace

TEST_F(DiskWorkerTest, theLoopGoesOnWhileTheDiskIsStuckAndNothingIsClaimedBeforeTheFlush)
{
    auto disk = std::make_unique<StuckDisk>(m_manager->getDiskWorker());
    complete(0);
    // The chunk waits in memory, readable, while the disk thread is held.
    std::string read(ChunkSize, '\0');
    EXPECT_EQ(m_handle->read(&read[0], ChunkSize), static_cast<int32_t>(ChunkSize));
    EXPECT_EQ(read, bytes(0, ChunkSize));
    bool posted = false;
    bool fired = false;
    struct Flag : Poller::Task
    {
        explicit Flag(bool& target) : flag(target) {}
        void run() override { flag = true; }
        bool& flag;
    };
    m_loop.post(new Flag(posted));
    event* timer = m_loop.addSingleShot(timeval {0, 1000}, [](int, short, void* arg) { *static_cast<bool*>(arg) = true; },
                                        &fired);
    EXPECT_TRUE(m_pump.waitUntil([&] { return posted && fired; }));
    m_loop.removeTimer(timer);
    m_manager->saveSideFiles();
    EXPECT_EQ(file().getWritten(), 0u);
    EXPECT_EQ(file().getDataFlushCount(), 0u);
    EXPECT_EQ(sideFile(), "");

    disk->release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getWritten() == ChunkSize; }));
    EXPECT_EQ(File(m_folder.dataFile(), File::Read, File::Open).readString(ChunkSize), bytes(0, ChunkSize));
    EXPECT_EQ(sideFile(), "");   // written, but not flushed yet

    // The flush is held: the next chunk is still written, the side file still claims
    // nothing, and a second save waits for the first instead of starting another.
    StuckDisk flush(m_manager->getFlushWorker());
    m_manager->saveSideFiles();
    complete(ChunkSize);
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getWritten() == 2 * ChunkSize; }));
    m_manager->saveSideFiles();
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sideFile(), "");
    EXPECT_EQ(file().getDataFlushCount(), 0u);
    flush.release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getDataFlushCount() == 1; }));
    EXPECT_TRUE(claims(0, ChunkSize));
    EXPECT_FALSE(claims(0, 2 * ChunkSize));   // the second chunk was stored after the capture
    m_manager->saveSideFiles();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getDataFlushCount() == 2; }));
    EXPECT_TRUE(claims(0, 2 * ChunkSize));
}

TEST_F(DiskWorkerTest, aCompleteFileIsDurableOnlyOnceItsFlushReturned)
{
    complete(0);
    complete(ChunkSize);
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getWritten() == 2 * ChunkSize; }));
    auto stored = std::make_unique<StuckDisk>(m_manager->getDiskWorker());
    complete(2 * ChunkSize);
    // Ahead of the flush that completion asks for.
    StuckDisk flush(m_manager->getFlushWorker());
    stored->release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().isComplete(); }));
    const int outcomes = m_outcomes;
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(file().isDurable());
    EXPECT_FALSE(claims(0, 3 * ChunkSize));
    flush.release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().isDurable(); }));
    EXPECT_TRUE(claims(0, 3 * ChunkSize));
    EXPECT_GT(m_outcomes, outcomes);   // the listener heard of it (the download finishes then)
}

TEST_F(DiskWorkerTest, aFileClosedWhileItsWriteAndFlushWaitIsStoredAndSafe)
{
    complete(0);
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getWritten() == ChunkSize; }));
    StuckDisk disk(m_manager->getDiskWorker());
    StuckDisk flush(m_manager->getFlushWorker());
    m_manager->saveSideFiles();   // a flush waits
    complete(ChunkSize);          // a write waits
    // Closing waits for the disk threads: they answer a little later, from elsewhere.
    std::thread answer([&disk, &flush] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flush.release();
        disk.release();
    });
    m_manager->closeHandle(m_handle);
    m_handle = nullptr;
    answer.join();
    EXPECT_TRUE(claims(0, 2 * ChunkSize));
    // The outcomes of the closed file's jobs arrive now and find nothing to touch.
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(m_manager->openFileCount(), 0u);
    EXPECT_EQ(File(m_folder.dataFile(), File::Read, File::Open).readString(2 * ChunkSize), bytes(0, 2 * ChunkSize));
}

// The download goes while a stream still reads its file and a flush waits: the side file
// is deleted after that flush, so the flush does not bring it back.
TEST_F(DiskWorkerTest, aSideFileDeletedWhileAFlushWaitsStaysDeleted)
{
    complete(0);
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getWritten() == ChunkSize; }));
    _VirtualFileHandle* stream = m_manager->duplicateHandle(m_handle);
    StuckDisk disk(m_manager->getFlushWorker());
    m_manager->saveSideFiles();
    m_manager->deleteSideFile(tth());
    m_manager->closeHandle(m_handle);
    m_handle = stream;
    disk.release();
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().getDataFlushCount() == 1; }));
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
    complete(ChunkSize);   // nothing is kept for a restart any more
    m_manager->saveSideFiles();
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
}

// A flush that fails on the disk thread sets the error and claims nothing; the next save
// tries again. (/dev/null takes every write and refuses fsync.)
TEST_F(DiskWorkerTest, aFailedFlushSetsTheErrorAndClaimsNothing)
{
    m_manager->closeHandle(m_handle);
    m_handle = m_manager->openFile(tth(), 2 * ChunkSize, Path("/dev/null", Path::File), false);
    ASSERT_TRUE(file().hasDataFile());
    complete(0);
    complete(ChunkSize);
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().isComplete(); }));   // the writes went through
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().hasError(); }));     // the completion's flush did not
    m_pump.pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(file().getDataFlushCount(), 0u);
    EXPECT_FALSE(file().isDurable());
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
    const int outcomes = m_outcomes;
    m_manager->saveSideFiles();
    ASSERT_TRUE(m_pump.waitUntil([&] { return m_outcomes > outcomes; }));
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
    m_manager->closeHandle(m_handle);   // the last try, here, fails the same way
    m_handle = nullptr;
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
}

namespace
{
// The same file with chunks written and flushed on the disk threads (true), or on the loop
// (false, as before the engine starts them).
class DiskPathTest : public DiskWorkerTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        DiskWorkerTest::SetUp();
        if (!threads())
            m_manager->stopDiskWorker();
    }
    bool threads() const { return GetParam(); }
    // Saves the side files and waits for the flush's outcome.
    void save()
    {
        const int outcomes = m_outcomes;
        m_manager->saveSideFiles();
        if (threads()) {
            ASSERT_TRUE(m_pump.waitUntil([&] { return m_outcomes > outcomes; }));
        }
    }
    bool stored(uint64_t written) { return m_pump.waitUntil([&] { return file().getWritten() == written; }); }
    // A new download of the same file: no data file, no side file.
    void restart()
    {
        m_manager->closeHandle(m_handle);
        if (File::exists(m_folder.dataFile()))
            File::deleteFile(m_folder.dataFile());
        VirtualFileSerializer::remove(tth());
        m_handle = m_manager->openFile(tth(), 3 * ChunkSize, Path(m_folder.dataFile(), Path::File), false);
    }
};
} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, DiskPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "DiskThreads" : "Loop"; });

// A data file deleted while open takes what is written to it along: the next flush finds it
// unlinked, and the chunks stored there are forgotten and never claimed, read or completed
// as zeros. A chunk still being written then waits in memory. The download's continue
// makes a new data file, and the file completes with the bytes it received.
TEST_P(DiskPathTest, aDataFileDeletedWhileWrittenLosesItsChunksAtTheNextFlush)
{
    complete(0);
    ASSERT_TRUE(stored(ChunkSize));
    ASSERT_NO_FATAL_FAILURE(save());
    ASSERT_TRUE(claims(0, ChunkSize));
    File::deleteFile(m_folder.dataFile());
    complete(ChunkSize);   // into the deleted file
    ASSERT_TRUE(stored(2 * ChunkSize));
    std::unique_ptr<StuckDisk> disk;
    if (threads()) {
        disk = std::make_unique<StuckDisk>(m_manager->getDiskWorker());
        complete(2 * ChunkSize);   // its write waits while the flush finds the file gone
    }
    ASSERT_NO_FATAL_FAILURE(save());
    EXPECT_TRUE(file().hasError());
    EXPECT_NE(file().getErrorText().find("deleted"), std::string::npos) << file().getErrorText();
    EXPECT_EQ(file().getWritten(), 0u);
    EXPECT_EQ(sideFile(), "");
    EXPECT_FALSE(File::exists(m_folder.dataFile()));
    std::string read(ChunkSize, '\0');
    EXPECT_EQ(m_handle->read(&read[0], ChunkSize), 0);   // not there, to be fetched again
    if (threads()) {
        disk->release();
        ASSERT_TRUE(m_pump.waitUntil([&] { return file().getStoringBytes() == 0; }));
        EXPECT_EQ(file().getWritten(), 0u);
        EXPECT_TRUE(file().hasUnstoredChunks());
    }
    m_manager->saveSideFiles();   // what the next tick does: still no new data file
    EXPECT_FALSE(File::exists(m_folder.dataFile()));

    m_manager->reopenFile(m_handle);
    EXPECT_FALSE(file().hasError());
    while (VirtualFileChunk* chunk = file().getChunkForDownload(ChunkSize, 0)) {
        fill(chunk);
        m_manager->chunkDone(m_handle, chunk);
    }
    ASSERT_TRUE(stored(3 * ChunkSize));
    ASSERT_TRUE(m_pump.waitUntil([&] { return file().isDurable(); }));
    EXPECT_FALSE(file().hasError()) << file().getErrorText();
    EXPECT_EQ(File(m_folder.dataFile(), File::Read, File::Open).readAll(), bytes(0, 3 * ChunkSize));
}

// A side file that a full disk refused (the file-size limit stands for it) is written at
// the next save, though no chunk was stored since (a paused download), and leaves no
// ".new" behind; the chunks are there after a restart.
TEST_P(DiskPathTest, aSideFileRefusedByAFullDiskIsWrittenOnceThereIsRoom)
{
    complete(0);
    complete(2 * ChunkSize);
    ASSERT_TRUE(stored(2 * ChunkSize));
    {
        FullDisk disk(20);
        ASSERT_TRUE(disk.ok());
        ASSERT_NO_FATAL_FAILURE(save());
    }
    EXPECT_EQ(sideFile(), "");
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth()) + ".new"));

    ASSERT_NO_FATAL_FAILURE(save());
    EXPECT_TRUE(claims(0, ChunkSize));
    EXPECT_TRUE(claims(2 * ChunkSize, ChunkSize));
    m_manager->closeHandle(m_handle);
    m_handle = m_manager->openFile(tth(), 3 * ChunkSize, Path(m_folder.dataFile(), Path::File), false);
    EXPECT_EQ(file().getWritten(), 2 * ChunkSize);
}

// A data file truncated behind our back (to nothing, or into a stored chunk) still holds
// the bytes before the cut; those past it are lost wherever that shows: at the next chunk
// write (which would extend the file again over a hole), at the flush, at a read, or when
// the closed file is opened again. They are forgotten and said in the error, never read,
// claimed or completed as zeros, and the continued file completes with what it received.
TEST_P(DiskPathTest, aTruncatedDataFileLosesTheBytesPastItsEndWhereverThatShows)
{
    enum class Finder
    {
        Write,
        Flush,
        Read,
        Reopen
    };
    const struct
    {
        uint64_t cut;
        Finder finder;
        const char* name;
    } cases[] = {
        {0, Finder::Write, "to 0, next write"},
        {ChunkSize + ChunkSize / 2, Finder::Write, "into a chunk, next write"},
        {0, Finder::Flush, "to 0, flush"},
        {ChunkSize + ChunkSize / 2, Finder::Flush, "into a chunk, flush"},
        {0, Finder::Read, "to 0, read"},
        {ChunkSize + ChunkSize / 2, Finder::Read, "into a chunk, read"},
        {0, Finder::Reopen, "to 0, closed and opened again"},
        {ChunkSize + ChunkSize / 2, Finder::Reopen, "into a chunk, closed and opened again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        complete(0);
        complete(ChunkSize);
        ASSERT_TRUE(stored(2 * ChunkSize));
        if (c.finder != Finder::Flush) {
            ASSERT_NO_FATAL_FAILURE(save());
            ASSERT_TRUE(claims(0, 2 * ChunkSize));
        }
        ASSERT_EQ(truncate(m_folder.dataFile().c_str(), static_cast<off_t>(c.cut)), 0);
        std::string read(ChunkSize, '\0');
        switch (c.finder) {
        case Finder::Write:
            complete(2 * ChunkSize);
            ASSERT_TRUE(m_pump.waitUntil([&] { return file().getStoringBytes() == 0; }));
            break;
        case Finder::Flush:
            ASSERT_NO_FATAL_FAILURE(save());
            break;
        case Finder::Read:
        {
            // The bytes before the cut are still served.
            const uint64_t left = c.cut - std::min(c.cut, ChunkSize);
            m_manager->setReadOffset(m_handle, ChunkSize);
            EXPECT_EQ(m_handle->read(&read[0], ChunkSize), static_cast<int32_t>(left));
            EXPECT_EQ(read.substr(0, left), bytes(ChunkSize, left));
            break;
        }
        case Finder::Reopen:
            file().closeDataFile();   // as when other downloads push it out of the open files
            EXPECT_NE(file().getDataFile(), nullptr);
            break;
        }
        EXPECT_TRUE(file().hasError());
        EXPECT_NE(file().getErrorText().find("cut short"), std::string::npos) << file().getErrorText();
        EXPECT_TRUE(file().lostStoredChunks());
        EXPECT_EQ(file().getWritten(), c.cut);
        m_manager->setReadOffset(m_handle, c.cut);
        EXPECT_EQ(m_handle->read(&read[0], ChunkSize), 0);   // not there, to be fetched again
        m_manager->saveSideFiles();
        EXPECT_TRUE(m_pump.waitUntil([&] { return c.cut == 0 ? sideFile().empty() : claims(0, c.cut); }))
            << sideFile();
        EXPECT_FALSE(claims(0, 2 * ChunkSize));

        m_manager->reopenFile(m_handle);
        EXPECT_FALSE(file().hasError()) << file().getErrorText();
        while (VirtualFileChunk* chunk = file().getChunkForDownload(ChunkSize, 0)) {
            fill(chunk);
            m_manager->chunkDone(m_handle, chunk);
        }
        ASSERT_TRUE(m_pump.waitUntil([&] { return file().isDurable(); }));
        EXPECT_FALSE(file().hasError()) << file().getErrorText();
        EXPECT_EQ(File(m_folder.dataFile(), File::Read, File::Open).readAll(), bytes(0, 3 * ChunkSize));
        EXPECT_TRUE(claims(0, 3 * ChunkSize));
    }
}

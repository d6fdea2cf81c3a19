/*
 * Tests for a single download: where its data goes, how chunks are handed out, filled, finished or
 * aborted, and how priority names convert. Disk downloads get a folder from the fixture; a
 * download built without one is memory-only. Every chunk comes from createChunk, and its bytes
 * stay counted in a process-wide in-flight total until onChunkDone, abortChunk or the download's
 * destruction takes it back. Each test checks that the total and the per-download counters change
 * only by whole chunks.
 */
#include "downloads/Download.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DownloadTestKit.h"
#include "File.h"
#include "downloads/DownloadChunk.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace {

// Each disk download in these tests shares this TTH, so the side-file test has to delete the file
// it names before finishing.
const TTHValue Hash(std::string(38, 'C') + "Q");
constexpr uint64_t FileSize = 100000;

class DownloadTest : public ::testing::Test
{
protected:
    std::unique_ptr<Download> makeDownload()
    {
        // Passing m_folder makes this a disk download; the memory-only tests use the constructor
        // that takes no folder.
        return std::make_unique<Download>(Hash, "film.avi", FileSize, timeval {100, 5}, Download::Normal, m_folder);
    }
    static std::string bytes(uint64_t count, char fill) { return std::string(count, fill); }

    DownloadFolders m_folders;
    // The part-file check expects the data path to be this downloads directory plus the file name
    // and ".part".
    Path m_folder {m_folders.downloads(), Path::Directory};
};

TEST_F(DownloadTest, diskDownloadWritesIntoTheDefaultPartFile)
{
    auto download = makeDownload();
    EXPECT_EQ(download->getDataPath().getNativePath(), m_folders.downloads() + "film.avi.part");
    EXPECT_FALSE(download->isMemoryOnly());
    EXPECT_FALSE(download->isComplete());
    EXPECT_FALSE(download->hasError());
    EXPECT_EQ(download->getChunkCount(), 0u);
}

// Every byte of a chunk counts once; a write past its end counts nothing anywhere.
TEST_F(DownloadTest, chunkBookkeepingFromRequestToDone)
{
    auto download = makeDownload();
    DownloadChunk* chunk = download->createChunk();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->getOffset(), 0u);
    EXPECT_EQ(download->getChunkCount(), 1u);
    const uint64_t size = chunk->getSize();
    // Above 10 so the first 10-byte write leaves room and the later remainder write of size - 10
    // bytes is not empty.
    ASSERT_GT(size, 10u);

    const timeval now {200, 0};
    EXPECT_TRUE(chunk->write(bytes(10, 'a').data(), 10, now));
    EXPECT_EQ(chunk->getFill(), 10u);
    const uint64_t speedBefore = download->getSpeed(now);
    // With 10 bytes already in, size more bytes would overrun the chunk by 10, so the write is
    // refused whole. The next lines check that neither fill nor speed moved.
    EXPECT_FALSE(chunk->write(bytes(size, 'b').data(), size, now));
    EXPECT_EQ(chunk->getFill(), 10u);
    const uint64_t speedAfterRefused = download->getSpeed(now);
    EXPECT_EQ(speedAfterRefused, speedBefore);

    EXPECT_TRUE(chunk->write(bytes(size - 10, 'c').data(), size - 10, now));
    EXPECT_TRUE(chunk->isFull());
    EXPECT_GT(download->getSpeed(now), speedAfterRefused);
    download->onChunkDone(chunk);
    EXPECT_EQ(download->getChunkCount(), 0u);
    EXPECT_EQ(download->getDownloaded(), size);
    // Complete only when this one chunk spans all 100000 bytes, so the check holds for either
    // chunk size.
    EXPECT_EQ(download->isComplete(), size == FileSize);
}

// A transfer cut off after its last byte still counts the chunk; one cut off earlier
// gives the chunk back, and the next request gets it again.
TEST_F(DownloadTest, abortedChunksCountWhenFullAndComeBackOtherwise)
{
    auto download = makeDownload();
    DownloadChunk* partial = download->createChunk();
    ASSERT_NE(partial, nullptr);
    const uint64_t offset = partial->getOffset();
    ASSERT_TRUE(partial->write("xyz", 3, timeval {1, 0}));
    // Only 3 of the chunk's bytes arrived, so the abort adds nothing to the downloaded total and
    // the range goes back to be handed out.
    download->abortChunk(partial);
    EXPECT_EQ(download->getDownloaded(), 0u);
    EXPECT_EQ(download->getChunkCount(), 0u);

    DownloadChunk* again = download->createChunk();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getOffset(), offset);
    const uint64_t size = again->getSize();
    // The re-issued chunk may come back with some bytes already filled. Writing size - getFill()
    // tops it up exactly, whatever that fill is.
    ASSERT_TRUE(again->write(bytes(size - again->getFill(), 'd').data(), size - again->getFill(), timeval {2, 0}));
    download->abortChunk(again);
    // The chunk was full when aborted, so its whole size counts as downloaded.
    EXPECT_EQ(download->getDownloaded(), size);
}

TEST_F(DownloadTest, memoryOnlyDownloadHasNoDataFile)
{
    Download download(Hash, "clip.mp4", FileSize, timeval {1, 0}, Download::High);
    EXPECT_TRUE(download.isMemoryOnly());
    EXPECT_FALSE(download.isComplete());
    EXPECT_EQ(download.getWritten(), 0u);
    DownloadChunk* chunk = download.createChunk();
    ASSERT_NE(chunk, nullptr);
    download.abortChunk(chunk);
}

// The side file goes with the download, unless it is kept for the next start.
TEST_F(DownloadTest, destructionDeletesTheSideFileUnlessKept)
{
    for (const bool keep : {false, true}) {
        auto download = makeDownload();
        DownloadChunk* chunk = download->createChunk();
        ASSERT_NE(chunk, nullptr);
        const uint64_t size = chunk->getSize();
        ASSERT_TRUE(chunk->write(bytes(size, 'e').data(), size, timeval {3, 0}));
        download->onChunkDone(chunk);
        if (keep)
            download->keepSideFile();
        download.reset();
        // With keep false the side file is gone after destruction. With keep true it remains.
        EXPECT_EQ(File::exists(VirtualFileSerializer::getPath(Hash)), keep) << keep;
    }
    // Deletes the side file the keep pass left, so later runs start without it.
    File::deleteFile(VirtualFileSerializer::getPath(Hash));
}

// The bytes of all chunks in flight are kept as chunks come and go, over downloads on
// disk and in memory: done, aborted full or partial, or dropped with their download.
TEST_F(DownloadTest, bytesInFlightFollowEveryChunkOfEveryDownload)
{
    // The in-flight total is process-wide, so it must start at zero for the sums below to be
    // exact.
    ASSERT_EQ(DownloadChunk::getBytesInFlight(), 0u);
    auto disk = makeDownload();
    auto memory = std::make_unique<Download>(TTHValue(std::string(38, 'M') + "Q"), "clip.mp4", FileSize,
                                             timeval {1, 0}, Download::High);
    const auto sum = [&] {
        uint64_t total = 0;
        for (const Download* download : {disk.get(), memory.get()}) {
            for (const DownloadChunk* chunk : download->getChunks())
                total += chunk->getSize();
        }
        return total;
    };
    const auto fill = [](DownloadChunk* chunk, uint64_t count) {
        return chunk->write(bytes(count, 'f').data(), count, timeval {5, 0});
    };
    DownloadChunk* done = disk->createChunk();
    DownloadChunk* partial = disk->createChunk(0, 20000);
    DownloadChunk* full = memory->createChunk();
    DownloadChunk* kept = memory->createChunk();
    for (DownloadChunk* chunk : {done, partial, full, kept})
        ASSERT_NE(chunk, nullptr);
    ASSERT_GT(sum(), 0u);
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), sum());

    ASSERT_TRUE(fill(done, done->getSize()));
    disk->onChunkDone(done);
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), sum());
    ASSERT_TRUE(fill(partial, 3));
    disk->abortChunk(partial);
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), sum());
    ASSERT_TRUE(fill(full, full->getSize()));
    memory->abortChunk(full);
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), sum());
    ASSERT_EQ(memory->getChunkCount(), 1u);
    // Done, partial and full have all been returned, so only kept's bytes remain in flight.
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), kept->getSize());

    memory->abortChunk(kept);
    // Kept is aborted before its download goes; disk still holds the re-offered partial range, and
    // destroying disk must bring the total to zero.
    memory.reset();
    disk.reset();
    EXPECT_EQ(DownloadChunk::getBytesInFlight(), 0u);
}

TEST(DownloadPriorityTest, namesReadBackAndUnknownTextsAreNormal)
{
    const struct {
        const char* name;
        int32_t priority;
    } cases[] = {{"pause", 0}, {"low", 1}, {"normal", 2}, {"high", 3}, {"", 2}, {"HIGH", 2}, {"urgent", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(Download::priorityFromName(c.name), c.priority) << c.name;
    }
    // Each priority from 0 to 3 must survive a round trip through its name.
    for (int32_t p = 0; p < 4; ++p)
        EXPECT_EQ(Download::priorityFromName(Download::getPriorityName(p)), p);
}

}   // namespace

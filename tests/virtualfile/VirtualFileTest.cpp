// Chunks of one virtual file: the gap scan, filling out of order, reading while it
// fills, merging on disk, memory windows and the data file's holes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "Unprivileged.h"
#include "VirtualFileTestKit.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"

using namespace vftest;

namespace
{
// Enters a chunk [offset, offset + size) as the download would, optionally completed.
VirtualFileChunk* take(VirtualFile& file, uint64_t offset, uint64_t size, bool complete)
{
    VirtualFileChunk* chunk = file.getChunkForDownload(size, offset);
    EXPECT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->getOffset(), offset);
    EXPECT_EQ(chunk->getSize(), size);
    if (complete) {
        fill(chunk);
        file.onChunkDownloaded(chunk);
    }
    return chunk;
}

std::string readAt(VirtualFile& file, uint64_t offset, uint32_t length)
{
    std::string out(length, '\0');
    const int32_t r = file.read(offset, out.data(), length);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return out;
}
} // namespace

TEST(VirtualFileChunkTest, writeStopsExactlyAtTheSize)
{
    VirtualFile file(tth(), 100);
    VirtualFileChunk chunk(&file, 10, 0, false);
    const std::string data(11, 'x');
    EXPECT_TRUE(chunk.write(data.data(), 6));
    EXPECT_FALSE(chunk.write(data.data(), 5));   // one byte too many: nothing written
    EXPECT_EQ(chunk.getFill(), 6u);
    EXPECT_TRUE(chunk.write(data.data(), 4));
    EXPECT_TRUE(chunk.isFull());
    EXPECT_FALSE(chunk.write(data.data(), 1));
}

TEST(VirtualFileChunkTest, mergeJoinsReleasedChunksInOrder)
{
    VirtualFile file(tth(), 100);
    auto* a = new VirtualFileChunk(&file, 10, 20, true);
    auto* b = new VirtualFileChunk(&file, 5, 30, true);
    VirtualFileChunk merged({a, b});
    EXPECT_EQ(merged.getOffset(), 20u);
    EXPECT_EQ(merged.getSize(), 15u);
    EXPECT_TRUE(merged.isReleased());
    EXPECT_TRUE(merged.isFull());
}

TEST(VirtualFileTest, gapScanSkipsCoveredBytesAndWrapsOnce)
{
    struct Case
    {
        uint64_t start;
        uint64_t size;
        uint64_t expectOffset;
        uint64_t expectSize;
    };
    // Chunks at [0,10) and [50,100) of a 100-byte file.
    const Case cases[] = {
        {60, 100, 10, 40},   // inside the last chunk: to the end, wrap, first gap
        {50, 100, 10, 40},   // at the last chunk's start
        {0, 100, 10, 40},
        {10, 15, 10, 15},    // capped by the size asked
        {30, 100, 30, 20},   // inside the gap: from there
    };
    for (const Case& c : cases) {
        VirtualFile file(tth(), 100);
        take(file, 0, 10, true);
        take(file, 50, 50, true);
        VirtualFileChunk* gap = file.getChunkForDownload(c.size, c.start);
        ASSERT_NE(gap, nullptr) << c.start;
        EXPECT_EQ(gap->getOffset(), c.expectOffset) << c.start;
        EXPECT_EQ(gap->getSize(), c.expectSize) << c.start;
    }

    VirtualFile full(tth(), 100);
    take(full, 0, 60, false);
    take(full, 60, 40, true);
    EXPECT_EQ(full.createGapChunk(10, 30), nullptr);
    EXPECT_EQ(full.getChunkForDownload(10, 100), nullptr);
}

TEST(VirtualFileTest, chunksInsideAGapAreFoundAfterTheChunkBefore)
{
    // [0,10) [10,20) touch; [40,50) stands alone: from 5 the first gap is [20,40).
    VirtualFile file(tth(), 60);
    take(file, 0, 10, false);
    take(file, 10, 10, false);
    take(file, 40, 10, false);
    VirtualFileChunk* gap = file.createGapChunk(100, 5);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->getOffset(), 20u);
    EXPECT_EQ(gap->getSize(), 20u);
    delete gap;
    gap = file.createGapChunk(100, 45);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->getOffset(), 50u);
    EXPECT_EQ(gap->getSize(), 10u);
    delete gap;
}

TEST(VirtualFileTest, returnedChunkGoesOutFirstAndKeepsItsFill)
{
    VirtualFile file(tth(), 1000);
    VirtualFileChunk* far = take(file, 800, 100, false);
    const std::string half = bytes(800, 40);
    ASSERT_TRUE(far->write(half.data(), half.size()));
    file.returnChunk(far);
    EXPECT_EQ(file.getReturnedCount(), 1u);
    // A gap lies right at offset 0, but the returned chunk comes first.
    VirtualFileChunk* again = file.getChunkForDownload(100, 0);
    EXPECT_EQ(again, far);
    EXPECT_EQ(again->getFill(), 40u);
    EXPECT_TRUE(again->isInUse());
    fill(again);
    file.onChunkDownloaded(again);
    EXPECT_EQ(readAt(file, 800, 100), bytes(800, 100));
}

TEST(VirtualFileTest, readsOnlyCompleteChunksWhileFillingOutOfOrder)
{
    VirtualFile file(tth(), 300);
    VirtualFileChunk* middle = take(file, 100, 100, false);
    take(file, 200, 100, true);   // the end arrives first
    EXPECT_EQ(readAt(file, 0, 50), "");
    // Bytes that already arrived in a chunk that is still filling are not served.
    const std::string part = bytes(100, 60);
    ASSERT_TRUE(middle->write(part.data(), part.size()));
    EXPECT_EQ(readAt(file, 100, 10), "");
    EXPECT_EQ(readAt(file, 250, 100), bytes(250, 50));   // to the chunk's end only
    EXPECT_EQ(file.available(150), 150u);   // chunks count whatever their state
    EXPECT_EQ(file.available(0), 0u);
    fill(middle);
    file.onChunkDownloaded(middle);
    EXPECT_EQ(readAt(file, 150, 100), bytes(150, 50));
    EXPECT_EQ(file.getDownloaded(), 200u);
    EXPECT_FALSE(file.isComplete());
    take(file, 0, 100, true);
    EXPECT_TRUE(file.isComplete());
}

TEST(VirtualFileTest, diskChunksAreStoredReleasedAndMergedWithTheirNeighbours)
{
    IncompleteFolder folder;
    const Path path(folder.dataFile(), Path::File);
    VirtualFile file(tth(), 300, path, false);
    ASSERT_TRUE(file.hasDataFile()) << file.getErrorText();
    take(file, 0, 100, true);
    take(file, 200, 100, true);
    EXPECT_EQ(file.getChunks().size(), 2u);
    EXPECT_EQ(file.getWritten(), 200u);
    take(file, 100, 100, true);   // between two released chunks: one chunk remains
    ASSERT_EQ(file.getChunks().size(), 1u);
    const VirtualFileChunk& only = *file.getChunks().begin()->second;
    EXPECT_EQ(only.getOffset(), 0u);
    EXPECT_EQ(only.getSize(), 300u);
    EXPECT_TRUE(only.isReleased());
    EXPECT_TRUE(file.isComplete());
    EXPECT_EQ(readAt(file, 90, 30), bytes(90, 30));   // from the data file
    EXPECT_EQ(folder.box().readFile("Downloads/film.avi.part"), bytes(0, 300));
}

TEST(VirtualFileTest, partialDataFileKeepsHolesWhereNothingArrived)
{
    IncompleteFolder folder;
    const uint64_t size = 64ull << 20;
    const Path path(folder.dataFile(), Path::File);
    {
        VirtualFile file(tth(), size, path, false);
        ASSERT_TRUE(file.hasDataFile());
        take(file, size - 4096, 4096, true);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.getNativePath().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    // Far fewer blocks than 64 MiB: the space before the chunk is a hole.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20);
}

TEST(VirtualFileTest, completeFileIsOneReleasedChunkReadFromDisk)
{
    Sandbox box;
    const std::string path = box.writeFile("shared/a.bin", bytes(0, 5000));
    VirtualFile file(tth(), 5000, Path(path, Path::File), true);
    EXPECT_TRUE(file.isComplete());
    EXPECT_EQ(file.getWritten(), 5000u);
    EXPECT_EQ(readAt(file, 4990, 100), bytes(4990, 10));
    EXPECT_EQ(file.createGapChunk(10, 0), nullptr);
}

// A complete file is only read: one that cannot be written still serves, one that
// vanished stays vanished (no empty file, no folders), and bytes missing from the end of
// one that shrank are an error, never a wait.
TEST(VirtualFileTest, completeFileIsOpenedReadOnlyAndNeverMade)
{
    Sandbox box;
    const std::string readOnly = box.writeFile("shared/read only.bin", bytes(0, 5000));
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    handToUnprivileged(box.path());
    const int result = runUnprivileged([&] {
        VirtualFile file(tth(), 5000, Path(readOnly, Path::File), true);
        if (!file.hasDataFile() || file.hasError())
            return 1;
        return readAt(file, 100, 50) == bytes(100, 50) ? 0 : 2;
    });
    if (result == CannotDropPrivileges)
        GTEST_SKIP() << "root that cannot become another user bypasses permissions";
    EXPECT_EQ(result, 0);

    const std::string missing = box.path() + "/gone/film.avi";
    VirtualFile gone(tth(), 5000, Path(missing, Path::File), true);
    EXPECT_FALSE(gone.hasDataFile());
    EXPECT_TRUE(gone.hasError());
    EXPECT_FALSE(File::exists(box.path() + "/gone"));
    char buffer[100];
    EXPECT_EQ(gone.read(0, buffer, sizeof buffer), -1);
    gone.reopen();
    EXPECT_FALSE(File::exists(box.path() + "/gone"));

    const std::string shrinking = box.writeFile("shared/shrinks.bin", bytes(0, 5000));
    VirtualFile shrunk(tth('R'), 5000, Path(shrinking, Path::File), true);
    ASSERT_EQ(truncate(shrinking.c_str(), 3000), 0);
    EXPECT_EQ(readAt(shrunk, 0, 100), bytes(0, 100));
    EXPECT_EQ(shrunk.read(2990, buffer, sizeof buffer), -1);
    EXPECT_EQ(shrunk.read(4000, buffer, sizeof buffer), -1);
    EXPECT_TRUE(shrunk.hasError());
}

TEST(VirtualFileTest, failedOpenLeavesAMemoryFileWithTheError)
{
    Sandbox box;
    box.writeFile("blocker", "x");   // a file where the folder should be
    VirtualFile file(tth(), 100, Path(box.path() + "/blocker/film.part", Path::File), false);
    EXPECT_FALSE(file.hasDataFile());
    EXPECT_TRUE(file.hasError());
    EXPECT_FALSE(file.getErrorText().empty());
    take(file, 0, 100, true);   // kept in memory
    EXPECT_EQ(readAt(file, 0, 100), bytes(0, 100));
}

TEST(VirtualFileTest, memoryWindowsKeepOnlyChunksTheReadersNeed)
{
    VirtualFile file(tth(), 1000);
    for (uint64_t offset = 0; offset < 1000; offset += 100)
        take(file, offset, 100, offset != 900);   // the last one still filling
    // Window [250, 450): keeps [200,300) (ends inside), [300,400) and [400,500) (start inside).
    file.dropChunksOutsideWindows({{250, 450}});
    std::vector<uint64_t> left;
    for (const auto& entry : file.getChunks())
        left.push_back(entry.first);
    EXPECT_EQ(left, (std::vector<uint64_t> {200, 300, 400, 900}));
    // The dropped bytes must be fetched again for a reader that goes back to them.
    EXPECT_EQ(file.getDownloaded(), 300u);
    EXPECT_FALSE(file.isComplete());

    // A file that was complete is not any more once bytes were dropped.
    VirtualFile whole(tth('R'), 300);
    for (uint64_t offset = 0; offset < 300; offset += 100)
        take(whole, offset, 100, true);
    ASSERT_TRUE(whole.isComplete());
    whole.dropChunksOutsideWindows({{150, 250}});
    EXPECT_FALSE(whole.isComplete());
    EXPECT_EQ(whole.getDownloaded(), 200u);
    VirtualFileChunk* again = whole.getChunkForDownload(100, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getOffset(), 0u);
}

TEST(VirtualFileTest, renameMovesTheDataFileAndKeepsServing)
{
    IncompleteFolder folder;
    VirtualFile file(tth(), 100, Path(folder.dataFile(), Path::File), false);
    take(file, 0, 100, true);
    // A file of the wanted name that appeared meanwhile is the user's: left as it is.
    folder.box().writeFile("Downloads/taken.avi", "mine");
    EXPECT_EQ(file.rename("taken.avi"), VirtualFile::RenameResult::Taken);
    EXPECT_EQ(folder.box().readFile("Downloads/taken.avi"), "mine");
    EXPECT_FALSE(file.hasError());
    EXPECT_EQ(readAt(file, 0, 100), bytes(0, 100));

    ASSERT_EQ(file.rename("film.avi"), VirtualFile::RenameResult::Renamed);
    EXPECT_EQ(file.getPath().getNativePath(), folder.dataFile("film.avi"));
    EXPECT_FALSE(File::exists(folder.dataFile()));
    EXPECT_EQ(readAt(file, 0, 100), bytes(0, 100));

    VirtualFile memory(tth('R'), 100);
    EXPECT_EQ(memory.rename("x"), VirtualFile::RenameResult::Failed);
}

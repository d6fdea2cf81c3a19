// The side file of a partial download: written through ".new", read back after a
// restart, and refused or trimmed when it does not match the data file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "File.h"
#include "VirtualFileTestKit.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

using namespace vftest;

namespace
{
const std::string Header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

std::vector<std::pair<uint64_t, uint64_t>> chunksOf(const VirtualFile& file)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& entry : file.getChunks())
        out.emplace_back(entry.second->getOffset(), entry.second->getSize());
    return out;
}

void complete(VirtualFile& file, uint64_t offset, uint64_t size)
{
    VirtualFileChunk* chunk = file.getChunkForDownload(size, offset);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk->getOffset(), offset);
    fill(chunk);
    file.onChunkDownloaded(chunk);
}

using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;
} // namespace

TEST(VirtualFileSerializerTest, resumesStoredChunksAfterARestart)
{
    IncompleteFolder folder;
    const Path path(folder.dataFile(), Path::File);
    const std::string side = VirtualFileSerializer::getPath(tth());
    EXPECT_EQ(side, incompletePath + std::string(38, 'B') + "Q.xml");
    {
        VirtualFile file(tth(), 1000, path, false);
        complete(file, 0, 100);
        complete(file, 500, 200);
        complete(file, 100, 50);   // merges with [0,100)
        VirtualFileChunk* inFlight = file.getChunkForDownload(100, 800);
        ASSERT_NE(inFlight, nullptr);
        file.saveSideFile();
        EXPECT_EQ(folder.box().readFile("Incomplete/" + std::string(38, 'B') + "Q.xml"),
                  Header + "<File tth=\"" + std::string(38, 'B') + "Q\">\r\n"
                  "\t<Size>1000</Size>\r\n\t<Chunks>\r\n"
                  "\t\t<Chunk offset=\"0\" size=\"150\"/>\r\n"
                  "\t\t<Chunk offset=\"500\" size=\"200\"/>\r\n"
                  "\t</Chunks>\r\n</File>\r\n");
        EXPECT_FALSE(File::exists(side + ".new"));
    }
    VirtualFile again(tth(), 1000, path, false);
    EXPECT_EQ(chunksOf(again), (Chunks {{0, 150}, {500, 200}}));
    EXPECT_EQ(again.getDownloaded(), 350u);
    EXPECT_EQ(again.getWritten(), 350u);
    std::string buffer(200, '\0');
    ASSERT_EQ(again.read(520, buffer.data(), 200), 180);
    EXPECT_EQ(buffer.substr(0, 180), bytes(520, 180));
    // The rest arrives; once complete, the side file claims every byte at once (the
    // download manager removes it when the finished file is verified).
    complete(again, 150, 350);
    complete(again, 700, 300);
    EXPECT_TRUE(again.isComplete());
    EXPECT_NE(folder.box().readFile("Incomplete/" + std::string(38, 'B') + "Q.xml").find("<Chunk offset=\"0\" size=\"1000\"/>"),
              std::string::npos);
    EXPECT_EQ(folder.box().readFile("Downloads/film.avi.part"), bytes(0, 1000));
}

// Chunks stored between two saves cost one flush of the data file, made before the side
// file claims them; a save with nothing new stored touches neither file.
TEST(VirtualFileSerializerTest, oneDataFlushCoversEveryChunkStoredBeforeTheClaim)
{
    IncompleteFolder folder;
    const std::string sideName = "Incomplete/" + std::string(38, 'B') + "Q.xml";
    VirtualFile file(tth(), 1000, Path(folder.dataFile(), Path::File), false);
    complete(file, 0, 100);
    complete(file, 300, 100);
    complete(file, 600, 100);
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));   // nothing claimed yet
    EXPECT_EQ(file.getDataFlushCount(), 0u);

    file.saveSideFile();
    EXPECT_EQ(file.getDataFlushCount(), 1u);
    const std::string claimed = folder.box().readFile(sideName);
    EXPECT_NE(claimed.find("<Chunk offset=\"600\" size=\"100\"/>"), std::string::npos) << claimed;
    file.saveSideFile();
    EXPECT_EQ(file.getDataFlushCount(), 1u);

    complete(file, 100, 100);
    EXPECT_EQ(folder.box().readFile(sideName), claimed);
    file.saveSideFile();
    EXPECT_EQ(file.getDataFlushCount(), 2u);
    EXPECT_NE(folder.box().readFile(sideName).find("<Chunk offset=\"0\" size=\"200\"/>"), std::string::npos);
}

TEST(VirtualFileSerializerTest, onlyInFlightChunksWriteAnEmptyList)
{
    IncompleteFolder folder;
    VirtualFile file(tth(), 1000, Path(folder.dataFile(), Path::File), false);
    ASSERT_NE(file.getChunkForDownload(100, 0), nullptr);
    SideFileClaim(file).afterFlush(true);
    EXPECT_EQ(folder.box().readFile("Incomplete/" + std::string(38, 'B') + "Q.xml"),
              Header + "<File tth=\"" + std::string(38, 'B') + "Q\">\r\n\t<Size>1000</Size>\r\n\t<Chunks/>\r\n</File>\r\n");
}

TEST(VirtualFileSerializerTest, loadsOnlyWhatMatchesTheFileAndItsData)
{
    const std::string t = std::string(38, 'B') + "Q";
    struct Case
    {
        const char* name;
        std::string xml;
        uint64_t dataSize;
        Chunks expect;
    };
    const std::string chunks = "<Chunks><Chunk offset=\"0\" size=\"100\"/><Chunk offset=\"200\" size=\"0\"/>"
                               "<Chunk offset=\"300\" size=\"50\"/></Chunks>";
    const Case cases[] = {
        {"plain", "<File tth=\"" + t + "\"><Size>1000</Size>" + chunks + "</File>", 400, {{0, 100}, {300, 50}}},
        {"no Size", "<File tth=\"" + t + "\">" + chunks + "</File>", 400, {{0, 100}, {300, 50}}},
        {"other tth", "<File tth=\"" + std::string(39, 'C') + "\"><Size>1000</Size>" + chunks + "</File>", 400, {}},
        {"other size", "<File tth=\"" + t + "\"><Size>999</Size>" + chunks + "</File>", 400, {}},
        {"empty data file", "<File tth=\"" + t + "\"><Size>1000</Size>" + chunks + "</File>", 0, {}},
        // Past the data file's end: those bytes were never written.
        {"short data file", "<File tth=\"" + t + "\"><Size>1000</Size>" + chunks + "</File>", 200, {{0, 100}}},
        {"overlap, outside, negative",
         "<File tth=\"" + t + "\"><Chunks><Chunk offset=\"0\" size=\"100\"/><Chunk offset=\"50\" size=\"100\"/>"
         "<Chunk offset=\"0\" size=\"10\"/><Chunk offset=\"900\" size=\"200\"/><Chunk offset=\"-5\" size=\"10\"/>"
         "<Chunk offset=\"100\" size=\"-1\"/><Chunk offset=\"100\" size=\"20\"/></Chunks></File>",
         1000, {{0, 100}, {100, 20}}},
        // Cut off mid-way: the document does not parse, so nothing is entered.
        {"truncated", "<File tth=\"" + t + "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"100\"/><Chu", 400, {}},
        {"not XML", "\x01\x02garbage", 400, {}},
    };
    for (const Case& c : cases) {
        IncompleteFolder folder;
        folder.box().writeFile("Incomplete/" + t + ".xml", Header + c.xml);
        folder.box().writeFile("Downloads/film.avi.part", std::string(c.dataSize, 'z'));
        VirtualFile file(tth(), 1000, Path(folder.dataFile(), Path::File), false);
        ASSERT_TRUE(file.hasDataFile()) << c.name;
        EXPECT_EQ(chunksOf(file), c.expect) << c.name;
        uint64_t sum = 0;
        for (const auto& chunk : c.expect)
            sum += chunk.second;
        EXPECT_EQ(file.getDownloaded(), sum) << c.name;
        EXPECT_FALSE(file.hasError()) << c.name;
    }
}

// A data file deleted while the engine was stopped comes back empty: its side file goes,
// so chunks stored later never make its old claims pass for bytes on disk.
TEST(VirtualFileSerializerTest, theSideFileOfAMissingDataFileIsRemoved)
{
    IncompleteFolder folder;
    const std::string t = std::string(38, 'B') + "Q";
    folder.box().writeFile("Incomplete/" + t + ".xml",
                           Header + "<File tth=\"" + t + "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"500\"/></Chunks></File>");
    VirtualFile file(tth(), 1000, Path(folder.dataFile(), Path::File), false);
    EXPECT_EQ(file.getWritten(), 0u);
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(tth())));
    // A stop before the next save: the data file has grown past the old claim.
    complete(file, 900, 100);
    VirtualFile afterACrash(tth(), 1000, Path(folder.dataFile(), Path::File), false);
    EXPECT_EQ(afterACrash.getWritten(), 0u);
}

TEST(VirtualFileSerializerTest, failedWriteKeepsTheOldSideFile)
{
    IncompleteFolder folder;
    VirtualFile file(tth(), 1000, Path(folder.dataFile(), Path::File), false);
    complete(file, 0, 100);
    file.saveSideFile();
    const std::string side = VirtualFileSerializer::getPath(tth());
    const std::string before = folder.box().readFile("Incomplete/" + std::string(38, 'B') + "Q.xml");
    // A folder where the ".new" file should go makes the write fail.
    File::ensureDirectory(side + ".new/");
    complete(file, 200, 100);
    file.saveSideFile();
    EXPECT_EQ(folder.box().readFile("Incomplete/" + std::string(38, 'B') + "Q.xml"), before);

    VirtualFileSerializer::remove(tth());
    EXPECT_FALSE(File::exists(side));
    VirtualFileSerializer::remove(tth());   // nothing there: no harm
}

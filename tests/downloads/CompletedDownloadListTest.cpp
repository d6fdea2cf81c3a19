/*
 * Tests the completed-downloads list persisted as data/completed.xml under a sandboxed data
 * folder. record writes a one-byte file under Downloads and builds a DownloadInfo with a fixed
 * size, folder and time; completedXml reads the list's file back. The tests check the exact XML,
 * ordered by TTH and escaped, with neither status nor expected TTH written. They also check that a
 * reload reads as Unknown status, that bad, duplicate and vanished entries are dropped, that a
 * corrupt file is kept as .bad, that entries are replaced by TTH, and that a failed write leaves
 * the old file in place.
 */
#include "downloads/CompletedDownloadList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "File.h"
#include "downloads/DownloadInfo.h"
#include "DownloadsTestKit.h"

using namespace dltest;

class CompletedDownloadListTest : public ::testing::Test
{
protected:
    // Writes the file first, since entries whose file has vanished are dropped on reading. The
    // caller hands the pointer to add; after remove, the test deletes it itself.
    DownloadInfo* record(char last, const std::string& name, DownloadInfo::Status status = DownloadInfo::Status::Unknown)
    {
        folders.box().writeFile("Downloads/" + name, "x");
        // The size is above 32 bits, so the round trip checks that it is written and read as
        // 64-bit.
        return new DownloadInfo(tth(last), name, 1234567890123ull, Path(folders.downloads(), Path::Directory),
                                timeval {1700000000, 42}, status);
    }
    std::string completedXml() const { return folders.box().readFile("data/completed.xml"); }

    DataFolders folders;
};

TEST_F(CompletedDownloadListTest, writesTheRecordsInTthOrderAndReadsThemBackAsUnknown)
{
    const std::string path = folders.downloads();
    {
        CompletedDownloadList list;
        EXPECT_EQ(list.size(), 0u);
        // Z is added before A but written after it: the file follows TTH order, not insertion
        // order.
        list.add(record('Z', "b \"film\".avi", DownloadInfo::Status::DownloadValid));
        DownloadInfo* invalid = record('A', "a&b.mkv", DownloadInfo::Status::DownloadInvalid);
        // The expected TTH and DownloadInvalid status are not written, which is why the reload
        // below sees Unknown and an invalid expected TTH.
        invalid->setExpectedTTH(tth('Q'));
        list.add(invalid);
        EXPECT_EQ(completedXml(),
                  Header + "<Downloads>\r\n"
                           "\t<Download tth=\"" + tthText('A') + "\" size=\"1234567890123\" path=\"" + path +
                           "\" name=\"a&amp;b.mkv\" time_sec=\"1700000000\" time_usec=\"42\"/>\r\n"
                           "\t<Download tth=\"" + tthText('Z') + "\" size=\"1234567890123\" path=\"" + path +
                           "\" name=\"b &quot;film&quot;.avi\" time_sec=\"1700000000\" time_usec=\"42\"/>\r\n"
                           "</Downloads>\r\n");
        EXPECT_FALSE(File::exists(CompletedDownloadList::getPath() + ".new"));
    }
    const std::string written = completedXml();

    // A fresh instance reads the file the scope above left behind.
    CompletedDownloadList restarted;
    ASSERT_EQ(restarted.size(), 2u);
    for (const auto& entry : restarted) {
        EXPECT_EQ(entry.second->getStatus(), DownloadInfo::Status::Unknown);
        EXPECT_FALSE(entry.second->getExpectedTTH().isValid());
        EXPECT_EQ(entry.second->getSize(), 1234567890123ull);
        EXPECT_EQ(entry.second->getFolder().getNativePath(), path);
        EXPECT_EQ(entry.second->getTimeAdded().tv_sec, 1700000000);
        EXPECT_EQ(entry.second->getTimeAdded().tv_usec, 42);
    }
    EXPECT_EQ(restarted.find(tth('A'))->getName(), "a&b.mkv");
    ASSERT_TRUE(restarted.save());
    // Saving what was read rewrites the same bytes.
    EXPECT_EQ(completedXml(), written);
}

TEST_F(CompletedDownloadListTest, readingDropsBadDuplicateAndVanishedEntries)
{
    const std::string path = folders.downloads();
    folders.box().writeFile("Downloads/kept.avi", "x");
    folders.box().writeFile("Downloads/second.avi", "x");
    // %T and %N are placeholders; make replaces the first occurrence of each.
    const std::string entry = "<Download tth=\"%T\" size=\"5\" path=\"" + path + "\" name=\"%N\" time_sec=\"1\" time_usec=\"2\"/>";
    auto make = [&](const std::string& t, const std::string& name) {
        std::string e = entry;
        e.replace(e.find("%T"), 2, t);
        e.replace(e.find("%N"), 2, name);
        return e;
    };
    // Only the first K entry is sound: the second K is a duplicate, G plus X is too long, SHORT is
    // too short, V's file does not exist, and E and S name no file in the folder.
    folders.box().writeFile("data/completed.xml",
                            Header + "<Downloads>" + make(tthText('K'), "kept.avi") + make(tthText('K'), "second.avi") +
                                make(tthText('G') + "X", "second.avi") + make("SHORT", "second.avi") +
                                make(tthText('V'), "vanished.avi") +
                                // A name that is no file name names the folder itself, or another one.
                                make(tthText('E'), "") + make(tthText('S'), "../Downloads/kept.avi") + "<Other/></Downloads>");
    const std::string before = completedXml();

    CompletedDownloadList list;
    ASSERT_EQ(list.size(), 1u);
    // Of the duplicate TTHs, the first entry is the one kept.
    EXPECT_EQ(list.find(tth('K'))->getName(), "kept.avi");
    EXPECT_EQ(list.find(tth('V')), nullptr);
    // Reading alone does not rewrite the file.
    EXPECT_EQ(completedXml(), before);
}

TEST_F(CompletedDownloadListTest, aCorruptFileGivesAnEmptyListAndIsReplacedByTheNextChange)
{
    // Four bodies: a truncated tag, text that is not XML, no body at all, and a wrong root
    // element.
    const char* const bodies[] = {
        "<Downloads><Download tth=\"", "not xml at all", "", "<Other/>",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        folders.box().writeFile("data/completed.xml", Header + body);
        CompletedDownloadList list;
        EXPECT_EQ(list.size(), 0u);
        EXPECT_EQ(completedXml(), Header + body);
        list.add(record('A', "a.avi"));
        EXPECT_NE(completedXml().find(tthText('A')), std::string::npos);
        // What could not be read is kept beside the list.
        EXPECT_EQ(folders.box().readFile("data/completed.xml.bad"), Header + body);
        File::deleteFile(folders.box().path() + "/data/completed.xml.bad");
    }
}

TEST_F(CompletedDownloadListTest, addReplacesARecordOfTheSameTthAndRemoveTakesOnlyTheListedOne)
{
    CompletedDownloadList list;
    list.add(record('A', "old.avi"));
    DownloadInfo* newer = record('A', "new.avi");
    list.add(newer);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.find(tth('A')), newer);

    // Same TTH but a different object that was never added, so remove by pointer leaves newer in
    // place and unique_ptr still owns it.
    std::unique_ptr<DownloadInfo> stranger(record('A', "stranger.avi"));
    list.remove(stranger.get());
    EXPECT_EQ(list.find(tth('A')), newer);

    list.remove(newer);
    delete newer;
    EXPECT_EQ(list.find(tth('A')), nullptr);
    // An empty list is written as the self-closed element.
    EXPECT_EQ(completedXml(), Header + "<Downloads/>\r\n");
}

TEST_F(CompletedDownloadListTest, aFailedWriteKeepsThePreviousFile)
{
    CompletedDownloadList list;
    list.add(record('A', "a.avi"));
    const std::string before = completedXml();
    // A folder where the ".new" file should go makes the write fail.
    folders.box().writeFile("data/completed.xml.new/blocker", "");
    list.add(record('B', "b.avi"));
    EXPECT_FALSE(list.save());
    EXPECT_EQ(completedXml(), before);
    // The save failed, but both records stay in memory.
    EXPECT_EQ(list.size(), 2u);
}

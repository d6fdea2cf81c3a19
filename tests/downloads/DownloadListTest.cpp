#include "downloads/DownloadList.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "File.h"
#include "downloads/Download.h"
#include "downloads/DownloadSources.h"
#include "downloads/ListJournal.h"
#include "DownloadsTestKit.h"

using namespace dltest;

namespace
{
using Nicks = std::vector<std::string>;

std::vector<std::string> order(const DownloadList& list)
{
    std::vector<std::string> names;
    for (const Download* download : list)
        names.push_back(download->getName());
    return names;
}
} // namespace

class DownloadListTest : public ::testing::Test
{
protected:
    ~DownloadListTest() override { forget(); }

    Download* disk(char last, const std::string& name, int32_t priority, timeval added = {1700000000, 5})
    {
        auto* download = new Download(tth(last), name, 1000, added, priority, Path(folders.downloads(), Path::Directory));
        m_owned.emplace_back(download);
        return download;
    }
    Download* memory(char last, const std::string& name, int32_t priority, timeval added)
    {
        auto* download = new Download(tth(last), name, 1000, added, priority);
        m_owned.emplace_back(download);
        return download;
    }
    // What the manager does after a restart: the lists let go and the downloads go.
    void forget()
    {
        for (auto& download : m_owned)
            download->keepSideFile();
        m_owned.clear();
    }
    void adopt(const DownloadList& list)
    {
        for (Download* download : list)
            m_owned.emplace_back(download);
    }
    std::string downloadsXml() const { return folders.box().readFile("data/Incomplete/downloads.xml"); }
    std::string writeDownloadsXml(const std::string& body) const
    {
        return folders.box().writeFile("data/Incomplete/downloads.xml", Header + "<Downloads>" + body + "</Downloads>");
    }

    DataFolders folders;
    DownloadSources sources;

private:
    std::vector<std::unique_ptr<Download>> m_owned;
};

TEST_F(DownloadListTest, queueOrderIsPriorityThenTimeAdded)
{
    struct Case
    {
        const char* name;
        int32_t priority;
        timeval added;
    };
    // Listed in the expected order, added in another.
    const Case cases[] = {
        {"high-old", Download::High, {-5, 0}},
        {"high-new", Download::High, {100, 0}},
        {"normal-neg-usec", Download::Normal, {50, -1}},
        {"normal-early-usec", Download::Normal, {50, 1}},
        {"normal-late-usec", Download::Normal, {50, 999999}},
        {"normal-next-second", Download::Normal, {51, 0}},
        {"low", Download::Low, {0, 0}},
        {"pause", Download::Pause, {-100, 0}},
    };
    DownloadList list(&sources);
    const int addOrder[] = {6, 3, 7, 1, 4, 0, 5, 2};
    for (int i : addOrder)
        list.add(memory(static_cast<char>('A' + i), cases[i].name, cases[i].priority, cases[i].added));
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.name);
    EXPECT_EQ(order(list), expected);

    // A new priority moves a download to its new place; memory-only ones are never written.
    list.setPriority(list.find(tth('H')), Download::High);
    EXPECT_EQ(order(list).front(), "pause");   // the oldest of the high ones now
    list.setPriority(list.find(tth('A')), Download::Pause);
    EXPECT_EQ(order(list).back(), "high-old");
    EXPECT_FALSE(File::exists(DownloadList::getPath()));
}

TEST_F(DownloadListTest, downloadsXmlHoldsTheDiskDownloadsWithTheirSourcesAndSurvivesARestart)
{
    const std::string folder = folders.downloads();
    {
        DownloadList list(&sources);
        sources.addSource(tth('B'), "bob");
        sources.addSource(tth('B'), "a<my>");
        list.add(disk('B', "b&b.avi", Download::Normal, {1700000000, 5}));
        list.add(disk('A', "a.avi", Download::High, {1700000001, 6}));
        list.add(memory('M', "stream.avi", Download::High, {1, 0}));
        // Written whole (the adds after the first went to the journal).
        list.save();
        EXPECT_EQ(downloadsXml(),
                  Header + "<Downloads>\r\n"
                           "\t<Download tth=\"" + tthText('A') + "\" size=\"1000\" path=\"" + folder +
                           "\" name=\"a.avi\" temp=\"" + folder + "a.avi.part\" priority=\"high\" time_sec=\"1700000001\" time_usec=\"6\">\r\n"
                           "\t\t<Sources/>\r\n"
                           "\t</Download>\r\n"
                           "\t<Download tth=\"" + tthText('B') + "\" size=\"1000\" path=\"" + folder +
                           "\" name=\"b&amp;b.avi\" temp=\"" + folder + "b&amp;b.avi.part\" priority=\"normal\" time_sec=\"1700000000\" time_usec=\"5\">\r\n"
                           "\t\t<Sources>\r\n"
                           "\t\t\t<Nick>bob</Nick>\r\n"
                           "\t\t\t<Nick>a&lt;my&gt;</Nick>\r\n"
                           "\t\t</Sources>\r\n"
                           "\t</Download>\r\n"
                           "</Downloads>\r\n");
        EXPECT_EQ(order(list), (std::vector<std::string> {"stream.avi", "a.avi", "b&b.avi"}));
        EXPECT_FALSE(File::exists(DownloadList::getPath() + ".new"));
    }
    const std::string written = downloadsXml();
    forget();

    DownloadSources restartedSources;
    DownloadList restarted(&restartedSources);
    adopt(restarted);
    ASSERT_EQ(order(restarted), (std::vector<std::string> {"a.avi", "b&b.avi"}));
    const Download* b = restarted.find(tth('B'));
    EXPECT_EQ(b->getPriority(), Download::Normal);
    EXPECT_EQ(b->getTimeAdded().tv_sec, 1700000000);
    EXPECT_EQ(b->getTimeAdded().tv_usec, 5);
    EXPECT_EQ(b->getFolder().getNativePath(), folder);
    EXPECT_EQ(b->getDataPath().getNativePath(), folder + "b&b.avi.part");
    EXPECT_EQ(restartedSources.getSources(tth('B')), (Nicks {"bob", "a<my>"}));
    // The load saved the queue again, to the same bytes.
    EXPECT_EQ(downloadsXml(), written);
}

TEST_F(DownloadListTest, readingTakesWhatEachEntrySays)
{
    const std::string folder = folders.downloads();
    auto entry = [&](const std::string& t, const std::string& name, const std::string& extra, const std::string& children) {
        return "<Download tth=\"" + t + "\" size=\"1000\" path=\"" + folder + "\" name=\"" + name + "\" " + extra +
               " time_sec=\"7\" time_usec=\"8\">" + children + "</Download>";
    };
    // A file that already holds every byte: its side file lists the whole range.
    folders.box().writeFile("Downloads/done.avi.part", std::string(1000, 'x'));
    folders.box().writeFile("Downloads/blocked.part/inside", "");
    folders.box().writeFile("data/Incomplete/" + tthText('D') + ".xml",
                            "<File tth=\"" + tthText('D') + "\"><Size>1000</Size><Chunks><Chunk offset=\"0\" size=\"1000\"/></Chunks></File>");
    writeDownloadsXml(
        entry(tthText('A'), "odd-priority.avi", "temp=\"" + folder + "custom.part\" priority=\"urgent\"",
              "<Sources><Nick>amy</Nick><Other>x</Other><Nick></Nick><Nick>amy</Nick></Sources>") +
        entry(tthText('A'), "duplicate.avi", "priority=\"high\"", "<Sources><Nick>dup</Nick></Sources>") +
        entry(tthText('B'), "no-temp.avi", "priority=\"low\"", "<Other/><Sources><Nick>hidden</Nick></Sources>") +
        entry("SHORT", "short.avi", "priority=\"low\"", "<Sources><Nick>nobody</Nick></Sources>") +
        entry(tthText('D'), "done.avi", "priority=\"low\"", "<Sources><Nick>doner</Nick></Sources>") +
        entry(tthText('E'), "broken.avi", "temp=\"" + folder + "blocked.part\" priority=\"high\"", "") +
        "<Download tth=\"" + tthText('Z') + "\" path=\"" + folder + "\" name=\"sizeless.avi\"/>");

    DownloadList list(&sources);
    adopt(list);
    std::vector<std::string> names = order(list);
    // done.avi and no-temp.avi share priority and time: no order between them.
    names.erase(std::remove(names.begin(), names.end(), "done.avi"), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"odd-priority.avi", "no-temp.avi", "broken.avi"}));
    const Download* a = list.find(tth('A'));
    EXPECT_EQ(a->getPriority(), Download::Normal);
    EXPECT_EQ(a->getDataPath().getNativePath(), folder + "custom.part");
    // The duplicate's nicks count; the entry itself does not.
    EXPECT_EQ(sources.getSources(tth('A')), (Nicks {"amy", "dup"}));
    EXPECT_EQ(list.find(tth('B'))->getDataPath().getNativePath(), folder + "no-temp.avi.part");
    EXPECT_EQ(sources.getSourceCount(tth('B')), 0u);
    // A download complete at load stays for the manager to finish.
    ASSERT_NE(list.find(tth('D')), nullptr);
    EXPECT_TRUE(list.find(tth('D'))->isComplete());
    EXPECT_EQ(sources.getSources(tth('D')), (Nicks {"doner"}));
    // A data file that cannot be opened pauses the download.
    EXPECT_EQ(list.find(tth('E'))->getPriority(), Download::Pause);
    EXPECT_TRUE(list.find(tth('E'))->hasError());
    EXPECT_EQ(list.find(tth('Z')), nullptr);

    const std::string saved = downloadsXml();
    EXPECT_NE(saved.find("priority=\"normal\""), std::string::npos);
}

TEST_F(DownloadListTest, entriesNamingFilesOutsideTheDownloadFoldersAreDropped)
{
    const std::string folder = folders.downloads();
    const std::string elsewhere = folders.box().path() + "/elsewhere/";
    // A folder the download folder once was: its download's data file is there.
    folders.box().writeFile("old/kept.avi.part", "");
    const std::string old = folders.box().path() + "/old/";
    struct Case
    {
        char tth;
        std::string path, name, temp;
        bool kept;
    };
    const Case cases[] = {
        {'A', folder, "plain.avi", "", true},
        {'B', folder + "sub/", "below.avi", folder + "sub/below.avi.part", true},
        {'C', old, "kept.avi", old + "kept.avi.part", true},
        {'D', folder, "", "", false},
        {'E', folder, "..", "", false},
        {'F', folder, "../escape.avi", "", false},
        {'G', folder, "pipe|name.avi", "", false},
        {'H', elsewhere, "new.avi", "", false},
        {'I', folder + "../elsewhere/", "up.avi", "", false},
        {'J', folder, "temp.avi", elsewhere + "temp.avi.part", false},
        {'K', folder, "temp.avi", folder + "sub/temp.avi.part", false},
        {'L', folder, "dots.avi", folder + "../dots.avi.part", false},
    };
    std::string body;
    for (const Case& c : cases) {
        body += "<Download tth=\"" + tthText(c.tth) + "\" size=\"1000\" path=\"" + c.path + "\" name=\"" + c.name
                + "\" temp=\"" + c.temp + "\" priority=\"normal\" time_sec=\"7\" time_usec=\"8\"/>";
    }
    writeDownloadsXml(body);

    DownloadList list(&sources);
    adopt(list);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.tth));
        EXPECT_EQ(list.find(tth(c.tth)) != nullptr, c.kept);
    }
    // Nothing was made outside the download folders, not even a folder.
    EXPECT_FALSE(File::exists(elsewhere));
    EXPECT_EQ(downloadsXml().find("elsewhere"), std::string::npos);
}

TEST_F(DownloadListTest, aCorruptFileLeavesTheQueueEmptyAndTheFileAsItWas)
{
    const char* const bodies[] = {
        "<Downloads><Download tth=\"", "\x01\x02 binary", "<Other><Download/></Other>",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const std::string path = folders.box().writeFile("data/Incomplete/downloads.xml", Header + body);
        DownloadList list(&sources);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(downloadsXml(), Header + body);
        // What could not be read is kept beside the list before the next save replaces it;
        // a second bad start does not overwrite that copy.
        list.save();
        EXPECT_EQ(folders.box().readFile("data/Incomplete/downloads.xml.bad"), Header + body);
        folders.box().writeFile("data/Incomplete/downloads.xml", Header + "<Downloads><Download tth=\"x");
        DownloadList again(&sources);
        EXPECT_EQ(folders.box().readFile("data/Incomplete/downloads.xml.bad"), Header + body);
        EXPECT_EQ(folders.box().readFile("data/Incomplete/downloads.xml.bad1"), Header + "<Downloads><Download tth=\"x");
        File::deleteFile(path + ".bad");
        File::deleteFile(path + ".bad1");
    }
}

TEST_F(DownloadListTest, aFailedWriteKeepsThePreviousFileAndTheQueue)
{
    DownloadList list(&sources);
    list.add(disk('A', "a.avi", Download::Normal));
    const std::string before = downloadsXml();
    // Neither a whole save nor an append can be written.
    folders.box().writeFile("data/Incomplete/downloads.xml.new/blocker", "");
    folders.box().writeFile("data/Incomplete/downloads.xml.journal/blocker", "");
    list.add(disk('B', "b.avi", Download::Normal));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(downloadsXml(), before);

    Download* b = list.find(tth('B'));
    list.remove(b);
    EXPECT_EQ(list.find(tth('B')), nullptr);
    EXPECT_EQ(list.size(), 1u);
    list.clear();
    EXPECT_TRUE(list.empty());
}

// A change after a whole save appends its download's state to the journal instead of
// rewriting downloads.xml; a start reads the list with the journal's changes over it.
TEST_F(DownloadListTest, changesGoToTheJournalAndAStartReadsThemOverTheList)
{
    {
        DownloadList list(&sources);
        list.add(disk('A', "a.avi", Download::Normal));
        list.add(disk('B', "b.avi", Download::Normal));
        list.save();
        const std::string whole = downloadsXml();
        const uint64_t saves = list.getStore().getSaveCount();
        const uint64_t appends = list.getStore().getAppendCount();
        sources.addSource(tth('C'), "carol");
        list.add(disk('C', "c.avi", Download::Low, {1700000002, 7}));
        list.setPriority(list.find(tth('B')), Download::Pause);
        list.remove(list.find(tth('A')));
        Download* c = list.find(tth('C'));
        c->setName("c(1).avi");
        list.changed(c);
        EXPECT_EQ(downloadsXml(), whole);
        EXPECT_EQ(list.getStore().getSaveCount(), saves);
        EXPECT_EQ(list.getStore().getAppendCount(), appends + 4);
        EXPECT_TRUE(list.getStore().isStored());
    }
    forget();
    DownloadSources restartedSources;
    DownloadList restarted(&restartedSources);
    adopt(restarted);
    EXPECT_EQ(order(restarted), (std::vector<std::string> {"c(1).avi", "b.avi"}));
    EXPECT_EQ(restarted.find(tth('B'))->getPriority(), Download::Pause);
    EXPECT_EQ(restarted.find(tth('C'))->getPriority(), Download::Low);
    EXPECT_EQ(restarted.find(tth('C'))->getTimeAdded().tv_usec, 7);
    EXPECT_EQ(restartedSources.getSources(tth('C')), (Nicks {"carol"}));
    // The start wrote the whole list again and the journal is gone.
    EXPECT_NE(downloadsXml().find("c(1).avi"), std::string::npos);
    EXPECT_FALSE(File::exists(ListJournal::pathOf(DownloadList::getPath())));
}

// However long the queue, an add costs the append of its own entry: the whole list is
// written again only when the journal has grown to its size.
TEST_F(DownloadListTest, anAddCostsTheSameHoweverLongTheQueueIs)
{
    constexpr int Adds = 3000;
    DownloadList list(&sources);
    for (int i = 0; i < Adds; ++i) {
        const char* base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        const std::string id = {base32[i / 1024], base32[i / 32 % 32], base32[i % 32]};
        auto* download = new Download(TTHValue(std::string(36, 'Q') + id), "f" + std::to_string(i), 1000,
                                      timeval {1700000000, i}, Download::Normal, Path(folders.downloads(), Path::Directory));
        list.add(download);
    }
    adopt(list);
    ASSERT_TRUE(list.getStore().isStored());
    const uint64_t listSize = downloadsXml().size() + folders.box().readFile("data/Incomplete/downloads.xml.journal").size();
    // Written whole each time, the adds would write about Adds / 2 times the final list.
    EXPECT_LE(list.getStore().getBytesGiven(), 4 * listSize);
    EXPECT_LE(list.getStore().getSaveCount(), 12u);
    EXPECT_EQ(DownloadList::readStored().size(), static_cast<size_t>(Adds));
}

// What a stop at any moment of a whole save leaves is read as the list it was or the one
// it became: the journal's mark of the new list says which of its records that list holds.
TEST_F(DownloadListTest, aStopAtAnyMomentOfAWholeSaveReadsAsOneOfTheTwoLists)
{
    const std::string journal = ListJournal::pathOf(DownloadList::getPath());
    std::string withA, withB, addB, removeB;
    {
        DownloadList list(&sources);
        list.add(disk('A', "a.avi", Download::Normal));
        list.save();
        withA = downloadsXml();
        list.add(disk('B', "b.avi", Download::Normal));
        addB = folders.box().readFile("data/Incomplete/downloads.xml.journal");
        list.save();
        withB = downloadsXml();
        list.remove(list.find(tth('B')));
        removeB = folders.box().readFile("data/Incomplete/downloads.xml.journal");
    }
    forget();
    const auto mark = [](const std::string& listText) {
        std::string framed;
        ListJournal::frame(framed, ListJournal::markOf(listText));
        return framed;
    };
    // B renamed since its record was appended (a finished download's new name), then the
    // list written whole.
    std::string withBRenamed = withB;
    for (size_t at = 0; (at = withBRenamed.find("b.avi", at)) != std::string::npos; at += 8)
        withBRenamed.replace(at, 5, "b(1).avi");
    struct Case
    {
        const char* moment;
        std::string list;
        std::string journal;
        const char* nameOfB;   // none: B is not listed
    };
    const std::vector<Case> cases = {
        {"B appended", withA, addB, "b.avi"},
        {"whole save with B marked, not renamed", withA, addB + mark(withB), "b.avi"},
        {"renamed, the journal not removed yet", withB, addB + mark(withB), "b.avi"},
        {"B removed after it: the mark does not hide later records", withB, addB + mark(withB) + removeB, nullptr},
        // The same list text saved twice: records after its last mark still count.
        {"A's list marked twice", withA, addB + mark(withA) + removeB + mark(withA), nullptr},
        {"a torn last record", withA, addB + "J99\n<Download", "b.avi"},
        // Older records than the list's mark are in it already, or were overtaken.
        {"B's new name written whole, the journal not removed yet", withBRenamed, addB + mark(withBRenamed), "b(1).avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        folders.box().writeFile("data/Incomplete/downloads.xml", c.list);
        folders.box().writeFile("data/Incomplete/downloads.xml.journal", c.journal);
        const auto stored = DownloadList::readStored();
        EXPECT_EQ(stored.count(tth('A')), 1u);
        EXPECT_EQ(stored.count(tth('B')), c.nameOfB ? 1u : 0u);
        if (c.nameOfB && stored.count(tth('B'))) {
            EXPECT_EQ(stored.at(tth('B')).entry.name, c.nameOfB);
        }
        File::deleteFile(journal);
        if (File::exists(journal + ".bad"))
            File::deleteFile(journal + ".bad");
    }
}

namespace
{
// Set for the child of the save-order test: the whole save that the parent traces.
constexpr const char* SaveChildVariable = "QUARN_LIST_SAVE_CHILD";
} // namespace

class DownloadListSaveChild : public DownloadListTest
{
};

// Runs only as the child of the test below: a change goes to the journal, then the list is
// written whole over it.
TEST_F(DownloadListSaveChild, writesTheListWholeOverItsJournal)
{
    if (!std::getenv(SaveChildVariable))
        GTEST_SKIP() << "runs only as the child of aWholeSaveFlushesItsMarkBeforeTheRenameAndItsFolderAfter";
    DownloadList list(&sources);
    list.add(disk('A', "a.avi", Download::Normal));   // written whole: the first save
    list.add(disk('B', "b.avi", Download::Normal));
    list.save();
}

// The order a power cut depends on, read from the child's system calls: the journal's
// mark is on the disk before the new list takes the old one's name, and that name is on
// the disk (its folder flushed) before the journal goes.
TEST_F(DownloadListTest, aWholeSaveFlushesItsMarkBeforeTheRenameAndItsFolderAfter)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed (scripts/packages/build.txt)";
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string trace = folders.box().path() + "/trace";
    // LeakSanitizer cannot stop the threads of a traced program.
    const std::string command = std::string(SaveChildVariable) + "=1 ASAN_OPTIONS=detect_leaks=0 timeout 120 strace -f -qq -y -o '" +
                                trace + "' -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat '" + self +
                                "' --gtest_filter=DownloadListSaveChild.* >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> calls;
    std::istringstream lines(folders.box().readFile("trace"));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(line);
    const auto has = [](const std::string& line, std::initializer_list<const char*> parts) {
        return std::all_of(parts.begin(), parts.end(), [&](const char* part) { return line.find(part) != std::string::npos; });
    };
    const auto removal = std::find_if(calls.begin(), calls.end(), [&](const std::string& line) {
        return has(line, {"unlink", "downloads.xml.journal\") = 0"});
    });
    ASSERT_NE(removal, calls.end());
    const auto rename = std::find_if(std::make_reverse_iterator(removal), calls.rend(), [&](const std::string& line) {
        return has(line, {"rename", "downloads.xml.new\""});
    });
    ASSERT_NE(rename, calls.rend());
    const auto renamed = rename.base() - 1;
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& line) {
        return has(line, {"sync(", "downloads.xml.journal>"});
    })) << "the mark is not flushed before the rename";
    EXPECT_TRUE(std::any_of(renamed, removal, [&](const std::string& line) { return has(line, {"fsync(", "/Incomplete>)"}); }))
        << "the folder is not flushed between the rename and the journal's removal";
}

// On a disk that takes no save, one failed try is all a burst of changes costs until the
// retry: each try would write the whole list.
TEST_F(DownloadListTest, changesAfterAFailedSaveWaitForTheRetry)
{
    DownloadList list(&sources);
    list.add(disk('A', "a.avi", Download::Normal));
    folders.box().writeFile("data/Incomplete/downloads.xml.new/blocker", "");
    folders.box().writeFile("data/Incomplete/downloads.xml.journal/blocker", "");
    list.save();
    const uint64_t tries = list.getStore().getSaveCount() + list.getStore().getAppendCount();
    const char* names = "BCDEFGHIJK";
    for (const char* c = names; *c; ++c)
        list.add(disk(*c, std::string(1, *c) + ".avi", Download::Normal));
    EXPECT_EQ(list.getStore().getSaveCount() + list.getStore().getAppendCount(), tries);
    bool answered = false;
    list.getStore().whenStored([&](bool stored) { answered = !stored; });
    EXPECT_TRUE(answered);   // at once, as not stored

    for (const char* folder : {"data/Incomplete/downloads.xml.new", "data/Incomplete/downloads.xml.journal"}) {
        File::deleteFile(folders.box().path() + "/" + folder + "/blocker");
        ASSERT_EQ(rmdir((folders.box().path() + "/" + folder).c_str()), 0);
    }
    EXPECT_TRUE(list.getStore().flush());
    EXPECT_TRUE(list.getStore().isStored());
    EXPECT_EQ(DownloadList::readStored().size(), 11u);
}

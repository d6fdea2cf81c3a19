/*
 * Checks SourcesCache, which remembers for each TTH the nicks that answered for it, in the order
 * they first answered, and hands them to a new download only while the entry's last answer is
 * under 300 seconds old. Entries sit in a most-recent-first cache that getSources and
 * takeRecentSources move to the front. save writes them oldest first as XML, and load reads them
 * back in file order, so the last entries of a file come out most recent and are the ones a cap of
 * 1000 keeps.
 */
#include "downloads/SourcesCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "File.h"
#include "Sandbox.h"

namespace
{
using Nicks = std::vector<std::string>;

// The XML declaration that save writes before the root, with the CRLF line ends used throughout
// the file.
const std::string Header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

// A 39-character TTH text that differs only in its last character, so a test can name several
// distinct TTHs.
std::string tthText(char last)
{
    return std::string(38, 'E') + last;
}

// Whole seconds plus the same quarter second each time, so every age between two calls is a whole
// number of seconds.
timeval at(long seconds)
{
    return timeval {seconds, 250000};
}
} // namespace

// An entry counts from the last answer for its TTH, whenever the TTH was first seen: a
// file first seen long ago and seen again just now is added with its sources.
TEST(SourcesCacheTest, nicksAnsweredWithinFiveMinutesGoToANewDownload)
{
    struct Sighting
    {
        const char* nick;
        long at;
    };
    struct Case
    {
        const char* name;
        std::vector<Sighting> sightings;
        long addedAt;
        Nicks taken;
    };
    // Ages count from the entry's latest answer. In "a new nick now", bob answered 400 s before
    // the take and still comes along because amy refreshed the entry at 1400. In "the same nick
    // now", bob's second answer keeps his first place, and 1699 - 1400 = 299 s is still inside the
    // window.
    const Case cases[] = {
        {"just seen", {{"bob", 1000}}, 1000, {"bob"}},
        {"299 s old", {{"bob", 1000}}, 1299, {"bob"}},
        {"300 s old", {{"bob", 1000}}, 1300, {}},
        {"a new nick now", {{"bob", 1000}, {"amy", 1400}}, 1400, {"bob", "amy"}},
        {"the same nick now", {{"bob", 1000}, {"amy", 1000}, {"bob", 1400}}, 1699, {"bob", "amy"}},
        {"300 s after the last answer", {{"bob", 1000}, {"bob", 1400}}, 1700, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcesCache cache;
        for (const Sighting& sighting : c.sightings)
            cache.cacheSource(tthText('A'), sighting.nick, at(sighting.at));
        EXPECT_EQ(cache.takeRecentSources(tthText('A'), at(c.addedAt)), c.taken);
        // A stale entry is dropped.
        EXPECT_EQ(cache.getCache().size(), c.taken.empty() ? 0u : 1u);
    }
}

// Anyone can answer, by UDP too: an entry keeps the latest nicks only.
TEST(SourcesCacheTest, anEntryKeepsTheLatestNicks)
{
    SourcesCache cache;
    // 50 more answers than an entry holds, so n0 to n49 are pushed out and the rest stay oldest
    // first.
    const size_t answers = SourcesCache::MaxNicks + 50;
    for (size_t i = 0; i < answers; ++i)
        cache.cacheSource(tthText('A'), "n" + std::to_string(i), at(0));
    const Nicks nicks = cache.getSources(tthText('A'));
    ASSERT_EQ(nicks.size(), SourcesCache::MaxNicks);
    EXPECT_EQ(nicks.front(), "n50");
    EXPECT_EQ(nicks.back(), "n" + std::to_string(answers - 1));
}

TEST(SourcesCacheTest, restoringTakesNicksWhateverTheirAgeAndMakesThemRecent)
{
    SourcesCache cache;
    cache.cacheSource(tthText('A'), "bob", at(0));
    cache.cacheSource(tthText('B'), "amy", at(0));
    EXPECT_EQ(cache.getSources(tthText('A')), (Nicks {"bob"}));
    // getSources moved A to the front, ahead of B, which was cached after it.
    EXPECT_EQ(cache.getCache().begin()->key, tthText('A'));
    EXPECT_TRUE(cache.getSources(tthText('Z')).empty());
    // Empty texts are never kept.
    cache.cacheSource(tthText('C'), "", at(0));
    cache.cacheSource("", "carl", at(0));
    EXPECT_EQ(cache.getCache().size(), 2u);
}

TEST(SourcesCacheTest, theFileKeepsEveryEntryAndTheRecencyAcrossARestart)
{
    Sandbox box;
    const std::string path = box.path() + "/data/sources_cache.xml";
    SourcesCache cache;
    cache.cacheSource(tthText('A'), "bob", at(10));
    // A nick with markup characters, which must be escaped in the file and unescaped again after
    // load.
    cache.cacheSource(tthText('A'), "a&b<c>", at(10));
    cache.cacheSource(tthText('B'), "amy", at(20));
    ASSERT_TRUE(cache.save(path));
    EXPECT_EQ(box.readFile("data/sources_cache.xml"),
              Header + "<Cache>\r\n"
                       "\t<File TTH=\"" + tthText('A') + "\">\r\n"
                       "\t\t<Nicks>\r\n"
                       "\t\t\t<Nick>bob</Nick>\r\n"
                       "\t\t\t<Nick>a&amp;b&lt;c&gt;</Nick>\r\n"
                       "\t\t</Nicks>\r\n"
                       "\t</File>\r\n"
                       "\t<File TTH=\"" + tthText('B') + "\">\r\n"
                       "\t\t<Nicks>\r\n"
                       "\t\t\t<Nick>amy</Nick>\r\n"
                       "\t\t</Nicks>\r\n"
                       "\t</File>\r\n"
                       "</Cache>\r\n");
    // A save that returns true leaves no ".new" file beside the target.
    EXPECT_FALSE(File::exists(path + ".new"));

    SourcesCache restarted;
    // Loading in file order, A then B, leaves B most recent. Every entry's time becomes 5000, so a
    // take at 5299 is 299 s later and still counts.
    restarted.load(path, at(5000));
    ASSERT_EQ(restarted.getCache().size(), 2u);
    EXPECT_EQ(restarted.getCache().begin()->key, tthText('B'));
    // A loaded entry counts as made at load time.
    EXPECT_EQ(restarted.takeRecentSources(tthText('A'), at(5299)), (Nicks {"bob", "a&b<c>"}));
    // The take moved A to the front, so the second file lists B first and A last, still oldest
    // first.
    ASSERT_TRUE(restarted.save(path + ".2"));
    EXPECT_EQ(box.readFile("data/sources_cache.xml.2"),
              Header + "<Cache>\r\n"
                       "\t<File TTH=\"" + tthText('B') + "\">\r\n"
                       "\t\t<Nicks>\r\n\t\t\t<Nick>amy</Nick>\r\n\t\t</Nicks>\r\n"
                       "\t</File>\r\n"
                       "\t<File TTH=\"" + tthText('A') + "\">\r\n"
                       "\t\t<Nicks>\r\n\t\t\t<Nick>bob</Nick>\r\n\t\t\t<Nick>a&amp;b&lt;c&gt;</Nick>\r\n\t\t</Nicks>\r\n"
                       "\t</File>\r\n"
                       "</Cache>\r\n");
}

TEST(SourcesCacheTest, loadTakesWhatItCanFromOddFiles)
{
    struct Case
    {
        const char* name;
        std::string body;
        Nicks expected;   // of tthText('A'); size 0 when no entry
        size_t entries;
    };
    const std::string a = tthText('A');
    // A misplaced Nicks element, or none, gives an entry with no nicks. Unknown elements, empty
    // nicks and repeated nicks are skipped. A File without a TTH is dropped. A wrong root, a
    // truncated document or an empty one yields no entries at all.
    const Case cases[] = {
        {"nicks not first", "<Cache><File TTH=\"" + a + "\"><Other/><Nicks><Nick>x</Nick></Nicks></File></Cache>", {}, 1},
        {"no nicks", "<Cache><File TTH=\"" + a + "\"/></Cache>", {}, 1},
        {"other children skipped",
         "<Cache><Junk/><File TTH=\"" + a + "\"><Nicks><Odd>q</Odd><Nick>x</Nick><Nick></Nick><Nick>x</Nick></Nicks></File></Cache>",
         {"x"}, 1},
        {"no TTH", "<Cache><File><Nicks><Nick>x</Nick></Nicks></File></Cache>", {}, 0},
        {"other root", "<Other><File TTH=\"" + a + "\"/></Other>", {}, 0},
        {"truncated", "<Cache><File TTH=\"" + a + "\"><Nicks><Nick>x</Ni", {}, 0},
        {"empty", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string path = box.writeFile("sources_cache.xml", Header + c.body);
        SourcesCache cache;
        cache.load(path, at(0));
        EXPECT_EQ(cache.getCache().size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(cache.getSources(a), c.expected);
        }
    }
    SourcesCache missing;
    // A file that cannot be opened leaves the cache empty, and load must not throw.
    missing.load("/nonexistent/sources_cache.xml", at(0));
    EXPECT_EQ(missing.getCache().size(), 0u);
}

TEST(SourcesCacheTest, aFullFileKeepsTheLastThousandEntries)
{
    std::string body = "<Cache>";
    // Pads the number with F to 39 characters, giving 1005 distinct keys.
    auto key = [](int i) {
        std::string number = std::to_string(i);
        return std::string(39 - number.size(), 'F') + number;
    };
    for (int i = 0; i < 1005; ++i)
        body += "<File TTH=\"" + key(i) + "\"><Nicks><Nick>n" + std::to_string(i) + "</Nick></Nicks></File>";
    body += "</Cache>";
    Sandbox box;
    SourcesCache cache;
    cache.load(box.writeFile("sources_cache.xml", Header + body), at(0));
    EXPECT_EQ(cache.getCache().size(), 1000u);
    // 1005 entries against a cap of 1000, so the first five in the file, key(0) to key(4), are
    // evicted and key(5) is the oldest kept.
    EXPECT_TRUE(cache.getSources(key(4)).empty());
    EXPECT_EQ(cache.getSources(key(5)), (Nicks {"n5"}));
    EXPECT_EQ(cache.getSources(key(1004)), (Nicks {"n1004"}));
}

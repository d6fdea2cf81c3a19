#include "downloads/SourcesCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "File.h"
#include "Sandbox.h"

namespace
{
using Nicks = std::vector<std::string>;

const std::string Header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

std::string tthText(char last)
{
    return std::string(38, 'E') + last;
}

timeval at(long seconds)
{
    return timeval {seconds, 250000};
}
} // namespace

TEST(SourcesCacheTest, nicksYoungerThanFiveMinutesGoToANewDownload)
{
    struct Case
    {
        long age;
        bool taken;
    };
    const Case cases[] = {{0, true}, {299, true}, {300, false}, {301, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        SourcesCache cache;
        cache.cacheSource(tthText('A'), "bob", at(1000));
        // More nicks keep the entry's first time.
        cache.cacheSource(tthText('A'), "amy", at(1000 + c.age));
        cache.cacheSource(tthText('A'), "bob", at(1000 + c.age));
        const Nicks nicks = cache.takeRecentSources(tthText('A'), at(1000 + c.age));
        if (c.taken) {
            EXPECT_EQ(nicks, (Nicks {"bob", "amy"}));
            EXPECT_EQ(cache.getCache().size(), 1u);
        } else {
            EXPECT_TRUE(nicks.empty());
            EXPECT_EQ(cache.getCache().size(), 0u);   // the stale entry is dropped
        }
    }
}

TEST(SourcesCacheTest, restoringTakesNicksWhateverTheirAgeAndMakesThemRecent)
{
    SourcesCache cache;
    cache.cacheSource(tthText('A'), "bob", at(0));
    cache.cacheSource(tthText('B'), "amy", at(0));
    EXPECT_EQ(cache.getSources(tthText('A')), (Nicks {"bob"}));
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
    EXPECT_FALSE(File::exists(path + ".new"));

    SourcesCache restarted;
    restarted.load(path, at(5000));
    ASSERT_EQ(restarted.getCache().size(), 2u);
    EXPECT_EQ(restarted.getCache().begin()->key, tthText('B'));
    // A loaded entry counts as made at load time.
    EXPECT_EQ(restarted.takeRecentSources(tthText('A'), at(5299)), (Nicks {"bob", "a&b<c>"}));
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
    missing.load("/nonexistent/sources_cache.xml", at(0));
    EXPECT_EQ(missing.getCache().size(), 0u);
}

TEST(SourcesCacheTest, aFullFileKeepsTheLastThousandEntries)
{
    std::string body = "<Cache>";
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
    EXPECT_TRUE(cache.getSources(key(4)).empty());
    EXPECT_EQ(cache.getSources(key(5)), (Nicks {"n5"}));
    EXPECT_EQ(cache.getSources(key(1004)), (Nicks {"n1004"}));
}

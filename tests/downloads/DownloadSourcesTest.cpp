#include "downloads/DownloadSources.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
TTHValue tth(char last)
{
    return TTHValue(std::string(38, 'C') + last);
}

using Nicks = std::vector<std::string>;
} // namespace

TEST(DownloadSourcesTest, keepsEachNickOnceInArrivalOrderAndBothDirectionsAgree)
{
    DownloadSources sources;
    sources.addSource(tth('A'), "bob");
    sources.addSource(tth('A'), "amy");
    sources.addSource(tth('A'), "bob");
    sources.addSource(tth('B'), "bob");

    EXPECT_EQ(sources.getSources(tth('A')), (Nicks {"bob", "amy"}));
    EXPECT_EQ(sources.getSourceCount(tth('A')), 2u);
    EXPECT_EQ(sources.getDownloads("bob"), (std::set<TTHValue> {tth('A'), tth('B')}));
    EXPECT_TRUE(sources.isSource("amy"));
    EXPECT_FALSE(sources.isSource("carl"));
    EXPECT_EQ(sources.getSourceCount(tth('Z')), 0u);
    EXPECT_TRUE(sources.getSources(tth('Z')).empty());
}

TEST(DownloadSourcesTest, nextSourceTakesTheNicksInTurn)
{
    DownloadSources sources;
    for (const char* nick : {"A", "B", "C"})
        sources.addSource(tth('A'), nick);
    Nicks taken;
    for (int i = 0; i < 4; ++i)
        taken.push_back(sources.getNextSource(tth('A')));
    EXPECT_EQ(taken, (Nicks {"A", "B", "C", "A"}));
    EXPECT_EQ(sources.getSources(tth('A')), (Nicks {"B", "C", "A"}));
    EXPECT_EQ(sources.getNextSource(tth('Z')), "");
}

TEST(DownloadSourcesTest, removingAUserOrADownloadErasesWhatBecomesEmpty)
{
    DownloadSources sources;
    sources.addSource(tth('A'), "bob");
    sources.addSource(tth('A'), "amy");
    sources.addSource(tth('B'), "bob");

    sources.removeUser("bob");
    EXPECT_FALSE(sources.isSource("bob"));
    EXPECT_EQ(sources.getSources(tth('A')), (Nicks {"amy"}));
    EXPECT_EQ(sources.getSourceCount(tth('B')), 0u);

    sources.removeDownload(tth('A'));
    EXPECT_FALSE(sources.isSource("amy"));
    EXPECT_EQ(sources.getSourceCount(tth('A')), 0u);
    // A nick that comes back starts a fresh list.
    sources.addSource(tth('A'), "amy");
    EXPECT_EQ(sources.getSources(tth('A')), (Nicks {"amy"}));
}

namespace
{
// Sources on a clock of the test's, and nicks that have a connection.
class ClockedSources : public DownloadSources
{
public:
    int64_t now = 0;
    std::set<std::string> connected;

protected:
    bool hasConnection(const std::string& nick) const override { return connected.count(nick) != 0; }
    int64_t seconds() const override { return now; }
};
} // namespace

// 100,000 answers naming the file from as many nicks, one of them a real source, with
// connect passes of ten requests every 20 s: the download never holds more than its bound,
// and the real source is asked within five minutes whether its answer came before the
// flood or after it.
TEST(DownloadSourcesTest, aFloodOfAnswersNeitherPassesTheBoundNorKeepsTheRealSourceOut)
{
    struct Case
    {
        const char* name;
        int floodBefore;   // answers before the real one, at once
        int floodAfter;    // answers after it, spread over the five minutes
    };
    const Case cases[] = {
        {"the real answer first", 0, 100000},
        {"the real answer after the flood", 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockedSources sources;
        int flooded = 0;
        const auto flood = [&](int count) {
            for (int i = 0; i < count; ++i)
                sources.addSource(tth('A'), "flood" + std::to_string(flooded++));
        };
        flood(c.floodBefore);
        EXPECT_TRUE(sources.addSource(tth('A'), "real"));
        int64_t asked = -1;
        for (sources.now = 0; sources.now <= 300 && asked < 0; ++sources.now) {
            flood(c.floodAfter / 300);
            ASSERT_LE(sources.getSourceCount(tth('A')), DownloadSources::MaxSourcesPerDownload);
            if (sources.now % 20 != 0)
                continue;
            for (int budget = 10; budget > 0;) {
                const std::string nick = sources.getNextSource(tth('A'));
                if (sources.connected.count(nick))
                    continue;
                --budget;
                sources.noteAsked(nick);
                if (nick == "real") {
                    asked = sources.now;
                    sources.connected.insert(nick);
                }
            }
        }
        EXPECT_GE(asked, 0);
        EXPECT_EQ(sources.getSourceCount(tth('A')), DownloadSources::MaxSourcesPerDownload);
    }
}

#include "downloads/DownloadSources.h"

#include <gtest/gtest.h>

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

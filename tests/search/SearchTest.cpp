/*
 * Tests Search's file-type table and the "$Search" line it builds. getFileTypeName and getFileType
 * classify a name by its extension, typeFromName and typeName map type names to numbers and back,
 * and toCommand assembles the line from mode, nick or address, size limit, type and query, in the
 * user's code page.
 */
#include "search/Search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UserLocale.h"

namespace {

const std::string Hash = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

// Only the text after the last dot counts, compared without case and as a whole word: "a.mp4v" is
// unknown, "archive.tar.gz" goes by "gz", an empty extension or a dot in a folder name gives
// UNKNOWN, yet ".avi" alone is a video.
TEST(SearchTest, typesFileNamesByTheirExtension)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Movie.MKV", "VIDEO"},        {"readme", "UNKNOWN"},       {"disc.iso", "CD"},
        {"song.Mp3", "AUDIO"},         {"archive.tar.gz", "ARCHIVE"}, {"x.7z", "ARCHIVE"},
        {"pack.z", "ARCHIVE"},         {"notes.TXT", "DOC"},        {"paper.tex", "DOC"},
        {"setup.exe", "EXE"},          {"perl.pm", "EXE"},          {"photo.jpeg", "IMAGE"},
        {"layers.psd", "IMAGE"},       {"clip.f4v", "VIDEO"},       {"film.divx", "VIDEO"},
        {"ends.with.", "UNKNOWN"},     {".hidden", "UNKNOWN"},      {"", "UNKNOWN"},
        {"dir.avi/file", "UNKNOWN"},   {"tune.flac", "AUDIO"},      {"a.mp4v", "UNKNOWN"},
        {"sound.sm", "AUDIO"},         {"old.arj", "ARCHIVE"},      {".avi", "VIDEO"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(Search::getFileTypeName(name), type) << name;
    // These numbers agree with typeFromName below: VIDEO is 7, CD 10, UNKNOWN 0.
    EXPECT_EQ(Search::getFileType("Movie.MKV"), 7);
    EXPECT_EQ(Search::getFileType("disc.iso"), 10);
    EXPECT_EQ(Search::getFileType("readme"), 0);
}

TEST(SearchTest, typeNumbersFromTheirExactNames)
{
    // Names match exactly and with case: lower case, a trailing blank, a prefix or a longer word
    // all give 0.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"UNKNOWN", 0}, {"ANY", 1},   {"AUDIO", 2},  {"ARCHIVE", 3}, {"DOC", 4},    {"EXE", 5},
        {"IMAGE", 6},   {"VIDEO", 7}, {"FOLDER", 8}, {"TTH", 9},     {"CD", 10},    {"video", 0},
        {"", 0},        {"VIDEO ", 0}, {"VID", 0},   {"ANYTHING", 0},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(Search::typeFromName(name), type) << name;
    EXPECT_STREQ(Search::typeName(9), "TTH");
    // Numbers outside the table, above or below, give "UNKNOWN" back.
    EXPECT_STREQ(Search::typeName(11), "UNKNOWN");
    EXPECT_STREQ(Search::typeName(-1), "UNKNOWN");
}

TEST(SearchTest, buildsTheSearchLineByteForByte)
{
    Search passive;
    passive.setNick("bob");
    passive.setType(7);
    passive.setQuery("the matrix");
    // A passive search writes "Hub:" and the nick, then F?F?0 for no size limit, the type and the
    // query with each blank as '$'.
    EXPECT_EQ(passive.toCommand(), "$Search Hub:bob F?F?0?7?the$matrix|");

    Search active;
    active.setMode(Search::Active);
    active.setIp("127.0.0.5");
    active.setPort(4000);
    // '|', '&' and '$' each become '_', since '|' ends a command and '$' stands for a blank in the
    // query.
    active.setQuery("a|b&c$d");
    // T?T? means a limit that is an upper bound; only the exact name "LOWER" gives it, so "lower"
    // below is taken as BIGGER, and a limit above 32 bits is written whole.
    active.setSizeLimit("LOWER", 1000);
    EXPECT_EQ(active.toCommand(), "$Search 127.0.0.5:4000 T?T?1000?1?a_b_c_d|");
    active.setSizeLimit("BIGGER", 1000);
    EXPECT_EQ(active.toCommand(), "$Search 127.0.0.5:4000 T?F?1000?1?a_b_c_d|");
    active.setSizeLimit("lower", 5000000000);
    EXPECT_EQ(active.toCommand(), "$Search 127.0.0.5:4000 T?F?5000000000?1?a_b_c_d|");

    Search tth;
    tth.setNick("bob");
    tth.setType(9);
    tth.setQuery(Hash);
    EXPECT_EQ(tth.toCommand(), "$Search Hub:bob F?F?0?9?TTH:" + Hash + "|");

    // Nick and query go out in the user's code page (CP1251 for a Russian user).
    {
        // The locale holds only inside this block.
        UserLocale russian("ru_RU.UTF-8");
        Search cyrillic;
        cyrillic.setNick("\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82");
        cyrillic.setQuery("\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc");
        EXPECT_EQ(cyrillic.toCommand(), "$Search Hub:\xd2\xe5\xf1\xf2 F?F?0?1?\xf4\xe8\xeb\xfc\xec|");
    }

    // Defaults: passive, type ANY, no size limit.
    Search plain;
    EXPECT_EQ(plain.getMode(), Search::Passive);
    // With no nick set the line still carries "Hub:", followed by type 1 and an empty query.
    EXPECT_EQ(plain.toCommand(), "$Search Hub: F?F?0?1?|");
}

} // namespace

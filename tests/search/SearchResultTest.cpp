/*
 * Tests that SearchResult reads "$SR" answer lines handed over by DCParser and writes them back.
 * fromWire runs a raw line through the parser and converts the parsed record, while makeFile
 * builds a file result through its setters. The last test joins the two: a line written by
 * toSRCommand and parsed again must give the same fields.
 */
#include "search/SearchResult.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clients/dc/DCParser.h"

namespace {

// 39 characters, all from the base32 alphabet, which is the length a TTH text takes.
const std::string Hash = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

// An "$SR" line as it arrives, through the parser, into a result.
SearchResult fromWire(const std::string& line)
{
    DCParser parser;
    // parse takes a pointer and a length; checking that consumed equals the line size shows the
    // whole line, up to the closing '|', made a single record, and the cast below is only right
    // when the record's name is "SR".
    std::unique_ptr<IParser::ParsedCommandBase> record(parser.parse(line.data(), static_cast<uint32_t>(line.size())));
    EXPECT_EQ(record->name, "SR");
    EXPECT_EQ(record->consumed, line.size());
    return SearchResult::fromSRCommand(*static_cast<DCParser::SRCommand*>(record.get()));
}

SearchResult makeFile(const std::string& path, int64_t size, uint32_t freeSlots, uint32_t totalSlots)
{
    SearchResult file;
    file.setKind(SearchResult::File);
    file.setSize(size);
    file.setFreeSlots(freeSlots);
    file.setTotalSlots(totalSlots);
    file.setTTH(TTHValue(Hash));
    file.setPath(path);
    return file;
}

TEST(SearchResultTest, readsAFileAnswerWithItsTTH)
{
    // The literal is split after each "\x05" so that the digits that follow are not read into the
    // hex escape; the line holds path, 0x05, size, slots free/total, 0x05, the TTH field and the
    // hub address in parentheses.
    const SearchResult r = fromWire("$SR alice Movies\\The Matrix (1999).avi\x05" "734003200 3/10\x05"
                                    "TTH:" + Hash + " (127.0.0.1:411)|");
    EXPECT_EQ(r.getNick(), "alice");
    EXPECT_EQ(r.getKind(), SearchResult::File);
    EXPECT_EQ(r.getPath(), "Movies\\The Matrix (1999).avi");
    EXPECT_EQ(r.getFileName(), "The Matrix (1999).avi");
    EXPECT_EQ(r.getSize(), 734003200);
    EXPECT_EQ(r.getFreeSlots(), 3u);
    EXPECT_EQ(r.getTotalSlots(), 10u);
    EXPECT_TRUE(r.getTTH().isValid());
    EXPECT_EQ(r.getTTH().toBase32(), Hash);
    // Nothing follows the address, so there is no target nick and no type text.
    EXPECT_EQ(r.getTargetNick(), "");
    EXPECT_EQ(r.getTypeText(), "");
    EXPECT_FALSE(r.matchesQuery());
}

TEST(SearchResultTest, readsFolderAnswersAndRelayedTargets)
{
    // A folder answer has no size: the slots follow the path directly, the field after 0x05 is a
    // hub name instead of a hash, and the trailing 0x05 field is the relayed target nick.
    const SearchResult folder = fromWire("$SR bob music/old songs 0/5\x05TestHub (127.0.0.1:411)\x05tester|");
    EXPECT_EQ(folder.getKind(), SearchResult::Folder);
    EXPECT_EQ(folder.getPath(), "music/old songs");
    // The file name is taken after a '/' here, as after a backslash in the file answer.
    EXPECT_EQ(folder.getFileName(), "old songs");
    EXPECT_EQ(folder.getSize(), 0);
    EXPECT_FALSE(folder.getTTH().isValid());
    // The invalid value still prints as a full 39-character text.
    EXPECT_EQ(folder.getTTH().toBase32(), std::string(39, 'A'));
    EXPECT_EQ(folder.getTargetNick(), "tester");

    // A hash field that is not 39 characters gives the empty value, never a bad TTH.
    const SearchResult shortHash = fromWire("$SR bob a.avi\x05" "1 1/1\x05TTH:ABC (h:1)|");
    EXPECT_EQ(shortHash.getKind(), SearchResult::File);
    EXPECT_FALSE(shortHash.getTTH().isValid());
}

TEST(SearchResultTest, writesTheAnswerLineByteForByte)
{
    const SearchResult file = makeFile("movies/a.avi", 700, 10, 30);
    EXPECT_EQ(file.getFileName(), "a.avi");
    // Arguments are own nick, hub name, hub address and target; a file line writes its TTH field
    // where a folder would write the hub name, and a non-empty target adds 0x05 and the nick
    // before '|'.
    EXPECT_EQ(file.toSRCommand("me", "Test hub", "127.0.0.1:411", ""),
              "$SR me movies/a.avi\x05" "700 10/30\x05TTH:" + Hash + " (127.0.0.1:411)|");
    EXPECT_EQ(file.toSRCommand("me", "Test hub", "127.0.0.1:411", "bob"),
              "$SR me movies/a.avi\x05" "700 10/30\x05TTH:" + Hash + " (127.0.0.1:411)\x05" "bob|");

    SearchResult folder;
    folder.setKind(SearchResult::Folder);
    folder.setSize(5000);
    folder.setFreeSlots(10);
    folder.setTotalSlots(30);
    folder.setPath("movies");
    // The folder's size of 5000 is not written: a folder line goes straight from path to slots.
    EXPECT_EQ(folder.toSRCommand("me", "Test hub", "127.0.0.1:411", ""), "$SR me movies 10/30\x05Test hub (127.0.0.1:411)|");
}

TEST(SearchResultTest, ownAnswerLineReadsBackToTheSameResult)
{
    // Blanks inside the path must not split the fields, and a size above 32 bits must come back
    // whole.
    const SearchResult file = makeFile("video/with blanks/clip 1.mkv", 123456789012, 2, 12);
    const SearchResult back = fromWire(file.toSRCommand("me", "Hub", "127.0.0.1:411", "peer"));
    EXPECT_EQ(back.getNick(), "me");
    EXPECT_EQ(back.getPath(), file.getPath());
    EXPECT_EQ(back.getFileName(), "clip 1.mkv");
    EXPECT_EQ(back.getSize(), file.getSize());
    EXPECT_EQ(back.getFreeSlots(), 2u);
    EXPECT_EQ(back.getTotalSlots(), 12u);
    EXPECT_EQ(back.getTTH(), file.getTTH());
    EXPECT_EQ(back.getTargetNick(), "peer");
}

} // namespace

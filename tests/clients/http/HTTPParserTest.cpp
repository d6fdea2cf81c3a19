/*
 * Drives HTTPParser through its static entry points and its IParser socket interface, using tables
 * of raw request bytes. parseRequest fills an HTTPCommand and returns one of three results: Ok
 * with the number of bytes it took, Incomplete while the blank line or an announced body is
 * missing, or Bad. The request line, path, query and Range header each get their own table.
 */
#include "clients/http/HTTPParser.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Result = HTTPParser::Result;
using Query = std::map<std::string, std::string>;
using Path = std::map<int32_t, std::string>;

// One row of the framing table: the raw bytes, the expected result and, for a whole request, how
// many bytes it should take.
struct Case
{
    const char* input;
    Result result;
    size_t consumed;   // when Ok
};

TEST(HTTPParserTest, cutsWholeRequestsOutOfTheInput)
{
    const std::string big(HTTPParser::MaxHeadSize, 'x');
    // Consumed runs through the blank line and any announced body. For example, 20 bytes of
    // request line plus CRLF, 9 for "Host: a" with CRLF, and the final CRLF make 33. Anything
    // after that stays in the input.
    const std::vector<Case> cases = {
        {"GET /status HTTP/1.1\r\nHost: a\r\n\r\n", Result::Ok, 33},
        {"GET /status HTTP/1.1\r\n\r\n", Result::Ok, 24},
        {"GET /status HTTP/1.1\r\nHost: a\r\n", Result::Incomplete, 0},
        {"GET /status HTTP/1.1\r\nHost: a\r\n\r", Result::Incomplete, 0},
        {"GET /sta", Result::Incomplete, 0},
        {"", Result::Incomplete, 0},
        // Lines that end in a bare LF, all or some of them.
        {"GET / HTTP/1.1\n\n", Result::Ok, 16},
        {"GET / HTTP/1.1\nHost: a\r\n\nGET", Result::Ok, 25},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", Result::Ok, 26},
        {"GET / HTTP/1.1\nHost: a\n", Result::Incomplete, 0},
        // A second request right behind the first is left for the next call.
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", Result::Ok, 19},
        // A body that the head announces is skipped with it; until then the request waits.
        {"POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n", Result::Ok, 42},
        {"POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nab", Result::Incomplete, 0},
        {"POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", Result::Bad, 0},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", Result::Bad, 0},
    };
    for (const Case& c : cases) {
        HTTPParser::HTTPCommand command;
        const std::string input = c.input;
        // The case is copied into a std::string so size() covers exactly its bytes. Consumed is
        // only compared when the request is whole, because the table holds 0 otherwise.
        EXPECT_EQ(HTTPParser::parseRequest(input.data(), input.size(), command), c.result) << input;
        if (c.result == Result::Ok) {
            EXPECT_EQ(command.consumed, c.consumed) << input;
        }
    }

    // A head beyond the limit is refused, with or without its end in sight.
    HTTPParser::HTTPCommand command;
    const std::string longHeader = "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n";
    EXPECT_EQ(HTTPParser::parseRequest(longHeader.data(), longHeader.size(), command), Result::Bad);
    // Even with no blank line in sight, 19 bytes of request line and header start plus MaxHeadSize
    // bytes already pass the limit, so the parser refuses instead of waiting.
    const std::string endless = "GET / HTTP/1.1\r\nX: " + big;
    EXPECT_EQ(HTTPParser::parseRequest(endless.data(), endless.size(), command), Result::Bad);
    // 19 + (MaxHeadSize - 40) bytes stays 21 under the limit, so the same unfinished head is still
    // worth waiting for.
    const std::string justUnder = "GET / HTTP/1.1\r\nX: " + std::string(HTTPParser::MaxHeadSize - 40, 'x');
    EXPECT_EQ(HTTPParser::parseRequest(justUnder.data(), justUnder.size(), command), Result::Incomplete);
}

TEST(HTTPParserTest, isWholeOnceTheBlankLineArrivesWhereverTheInputWasSplit)
{
    const std::string request = "GET //status/?auth_token=12&x=%41 HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n";
    // Every strict prefix, down to zero bytes, must read as Incomplete. A cut inside the last CRLF
    // must not pass for a blank line.
    for (size_t split = 0; split < request.size(); ++split) {
        HTTPParser::HTTPCommand command;
        ASSERT_EQ(HTTPParser::parseRequest(request.data(), split, command), Result::Incomplete) << split;
    }
    HTTPParser::HTTPCommand command;
    ASSERT_EQ(HTTPParser::parseRequest(request.data(), request.size(), command), Result::Ok);
    EXPECT_EQ(command.method, "GET");
    EXPECT_EQ(command.url, "//status/?auth_token=12&x=%41");
    // The empty segments from "//" and the trailing slash are dropped, so "status" is segment 0.
    // In the query, %41 decodes to "A".
    EXPECT_EQ(command.path, (Path {{0, "status"}}));
    EXPECT_EQ(command.query, (Query {{"auth_token", "12"}, {"x", "A"}}));
    EXPECT_EQ(command.rangeStart, 5);
    EXPECT_EQ(command.rangeEnd, 9);
    EXPECT_FALSE(command.badRequest);
    EXPECT_EQ(command.name, "http");
}

// Through IParser, an incomplete request becomes an exception, and a head over the limit becomes a
// bad command that takes the whole input.
TEST(HTTPParserTest, throwsNotWholeCommandAndRefusesOversizedHeadsThroughTheSocketInterface)
{
    HTTPParser parser;
    EXPECT_EQ(parser.name(), "CHTTPParser");
    const std::string part = "GET / HTTP/1.1\r\n";
    try {
        // If parse returned a command instead of throwing, it is freed before the failure is
        // recorded.
        delete parser.parse(part.data(), static_cast<uint32_t>(part.size()));
        ADD_FAILURE() << "an incomplete request was returned";
    } catch (const IParser::Exception& e) {
        EXPECT_STREQ(e.what(), "Not whole command");
    }
    const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(HTTPParser::MaxHeadSize, 'x') + "\r\n\r\n";
    // Too large: a bad request that takes all input, so the connection can answer and close.
    std::unique_ptr<IParser::ParsedCommandBase> refused(parser.parse(huge.data(), static_cast<uint32_t>(huge.size())));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->consumed, huge.size());
    // parse hands back the base type, and the oversized flag lives on HTTPCommand, hence the
    // downcast.
    const auto& refusedCommand = static_cast<const HTTPParser::HTTPCommand&>(*refused);
    EXPECT_TRUE(refusedCommand.badRequest);
    EXPECT_TRUE(refusedCommand.oversized);
    const std::string whole = "GET / HTTP/1.1\r\n\r\n";
    std::unique_ptr<IParser::ParsedCommandBase> command(parser.parse(whole.data(), static_cast<uint32_t>(whole.size())));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->consumed, whole.size());
    EXPECT_EQ(command->data, whole.data());
}

TEST(HTTPParserTest, readsRequestLinesAndPaths)
{
    struct LineCase
    {
        const char* line;
        bool bad;
        const char* method;
        const char* url;
        Path path;
    };
    // The path is the URL before '?', split at '/' with empty segments skipped. Each segment is
    // percent-decoded after the split, so c%2Fd is one segment "c/d", and case is kept.
    const std::vector<LineCase> cases = {
        {"GET /status HTTP/1.1", false, "GET", "/status", {{0, "status"}}},
        {"HEAD /play?xt=1 HTTP/1.1", false, "HEAD", "/play?xt=1", {{0, "play"}}},
        {"GET / HTTP/1.1", false, "GET", "/", {}},
        {"GET //a//b/ HTTP/1.1", false, "GET", "//a//b/", {{0, "a"}, {1, "b"}}},
        {"GET /a%20b/c%2Fd HTTP/1.1", false, "GET", "/a%20b/c%2Fd", {{0, "a b"}, {1, "c/d"}}},
        {"GET /a/?b/c HTTP/1.1", false, "GET", "/a/?b/c", {{0, "a"}}},
        {"GET /STATUS HTTP/1.1", false, "GET", "/STATUS", {{0, "STATUS"}}},
        // Fewer than two blanks: a bad request without URL.
        {"GET /status", true, "GET", "", {}},
        {"GET", true, "GET", "", {}},
        {"", true, "", "", {}},
    };
    for (const LineCase& c : cases) {
        // A blank line is appended so each case is a whole request and only badRequest marks the
        // broken ones. For an empty line the first CRLF is itself the blank line, so 2 bytes are
        // taken.
        const std::string input = std::string(c.line) + "\r\n\r\n";
        HTTPParser::HTTPCommand command;
        ASSERT_EQ(HTTPParser::parseRequest(input.data(), input.size(), command), Result::Ok) << c.line;
        EXPECT_EQ(command.badRequest, c.bad) << c.line;
        EXPECT_EQ(command.method, c.method) << c.line;
        EXPECT_EQ(command.url, c.url) << c.line;
        EXPECT_EQ(command.path, c.path) << c.line;
        // A blank first line is a (bad) request of its own.
        EXPECT_EQ(command.consumed, *c.line ? input.size() : 2u) << c.line;
    }
}

TEST(HTTPParserTest, decodesQueries)
{
    // The last of repeated keys wins, a piece without '=' joins the next key or is dropped at the
    // end, and '+' stays a plus. A '%' without two hex digits is dropped, %00 gives a zero byte,
    // and keys are decoded too. An empty value before other pairs loses its key, and a leading
    // empty key yields nothing.
    const std::vector<std::pair<const char*, Query>> cases = {
        {"a=1&a=2", {{"a", "2"}}},
        {"a=&b=1", {{"b", "1"}}},
        {"b=1&a=", {{"b", "1"}, {"a", ""}}},
        {"x&y=1", {{"x&y", "1"}}},
        {"=1&b=2", {}},
        {"a=1&b", {{"a", "1"}}},
        {"a=%41%4a", {{"a", "AJ"}}},
        {"a=%zz", {{"a", "zz"}}},
        {"a=1+2", {{"a", "1+2"}}},
        {"a=%4", {{"a", "4"}}},
        {"a=%", {{"a", ""}}},
        {"%61=b%3Dc", {{"a", "b=c"}}},
        {"dn=%D1%84%C3%A9", {{"dn", "\xD1\x84\xC3\xA9"}}},
        {"a=x%00y", {{"a", std::string("x\0y", 3)}}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        Query query;
        HTTPParser::parseQuery(text, query);
        EXPECT_EQ(query, expected) << text;
    }
}

TEST(HTTPParserTest, readsTheFirstRangeOfExactlyTheRangeHeader)
{
    struct RangeCase
    {
        const char* header;
        int64_t start;
        int64_t end;
    };
    // Only a header spelled exactly "Range: " with the bytes unit counts, and -1 marks an absent
    // side. The first range of a list is read, a second '-' makes the end negative, and numbers
    // past 64 bits clamp to INT64_MAX or INT64_MIN.
    const std::vector<RangeCase> cases = {
        {"Range: bytes=100-", 100, -1},
        {"Range: bytes=-100", -1, 100},
        {"Range: bytes=0-99", 0, 99},
        {"Range: bytes=0-99,200-300", 0, 99},
        {"Range: bytes=5", -1, -1},
        {"Range: bytes=-", -1, -1},
        {"Range: bytes=5--3", 5, -3},
        {"Range: items=0-9", -1, -1},
        {"range: bytes=0-9", -1, -1},
        {"RANGE: bytes=0-9", -1, -1},
        {"Range:bytes=0-9", -1, -1},
        {"Range: bytes=9223372036854775807-", INT64_MAX, -1},
        // Beyond 64 bits stays beyond every file instead of reading as 0.
        {"Range: bytes=99999999999999999999-", INT64_MAX, -1},
        {"Range: bytes=0-99999999999999999999", 0, INT64_MAX},
        {"Range: bytes=-99999999999999999999", -1, INT64_MAX},
        {"Range: bytes=5--99999999999999999999", 5, INT64_MIN},
    };
    for (const RangeCase& c : cases) {
        const std::string input = std::string("GET /play HTTP/1.1\r\n") + c.header + "\r\n\r\n";
        HTTPParser::HTTPCommand command;
        ASSERT_EQ(HTTPParser::parseRequest(input.data(), input.size(), command), Result::Ok) << c.header;
        EXPECT_EQ(command.rangeStart, c.start) << c.header;
        EXPECT_EQ(command.rangeEnd, c.end) << c.header;
    }
}

} // namespace

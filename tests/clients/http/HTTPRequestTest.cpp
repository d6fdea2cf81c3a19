/*
 * Checks the self-contained parts of HTTPRequest: turning a parsed Range into bytes of a file, the
 * state a request starts in from its HTTPCommand, and the text of each status code.
 */
#include "clients/http/HTTPRequest.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HTTPRequestTest, resolvesByteRangesOfAFile)
{
    struct RangeCase
    {
        int64_t start;
        int64_t end;
        uint64_t size;
        std::optional<std::pair<uint64_t, uint64_t>> range;   // first and last byte
    };
    const auto none = std::nullopt;
    // -1 marks an absent side. Both absent means the whole file, and a start alone runs to the
    // last byte. An end alone takes that many final bytes, capped at the size: -1,100 on 1000
    // bytes gives 900..999. A start at or past the size, a start after the end, an end of zero or
    // below, or any real range on an empty file gives nothing.
    const std::vector<RangeCase> cases = {
        {-1, -1, 1000, std::make_pair(0, 999)},
        {100, -1, 1000, std::make_pair(100, 999)},        // open end
        {-1, 100, 1000, std::make_pair(900, 999)},        // suffix
        {-1, 5000, 1000, std::make_pair(0, 999)},         // suffix longer than the file
        {0, 5000, 1000, std::make_pair(0, 999)},          // end past the file
        {10, 19, 1000, std::make_pair(10, 19)},
        {999, 999, 1000, std::make_pair(999, 999)},
        {2000, -1, 1000, none},                           // start past the file
        {1000, -1, 1000, none},
        {20, 10, 1000, none},                             // start after end
        {-1, 0, 1000, none},                              // suffix of no bytes
        {5, -3, 1000, none},                              // "bytes=5--3"
        {0, 0, 0, none},
        {-1, 10, 0, none},
    };
    for (const RangeCase& c : cases) {
        const auto range = HTTPRequest::resolveRange(c.start, c.end, c.size);
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.start << " " << c.end << " " << c.size;
        if (range) {
            EXPECT_EQ(range->start, c.range->first) << c.start << " " << c.end;
            // resolveRange returns a start and a length, so the last byte is start + length - 1.
            EXPECT_EQ(range->start + range->length - 1, c.range->second) << c.start << " " << c.end;
        }
    }
    // The whole of an empty file is no bytes, not an error.
    const auto empty = HTTPRequest::resolveRange(-1, -1, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length, 0u);
}

TEST(HTTPRequestTest, startsUndecidedAsAKeptAliveXmlAnswerOfItsCommand)
{
    HTTPParser::HTTPCommand command;
    command.url = "/a/b?auth_token=1";
    command.path = {{0, "a"}, {1, "b"}};
    // The request copies url and path from its command and keeps the timeval. It starts with no
    // status, an XML content type, keep-alive on and headOnly off, and pathText rebuilds the path
    // without its query.
    const HTTPRequest request(command, timeval {12, 34});
    EXPECT_EQ(request.url, command.url);
    EXPECT_EQ(request.path, command.path);
    EXPECT_FALSE(request.status.isSet());
    EXPECT_STREQ(request.status.text(), "UNDEFINED");
    EXPECT_EQ(request.contentType, "application/xml");
    EXPECT_TRUE(request.keepAlive);
    EXPECT_FALSE(request.headOnly);
    EXPECT_EQ(request.time.tv_sec, 12);
    EXPECT_EQ(request.pathText(), "/a/b");
}

TEST(HTTPRequestTest, namesEveryStatus)
{
    const std::vector<std::pair<const char*, const char*>> texts = {
        {"UNDEFINED", "UNDEFINED"},
        {"200 OK", "200"},
        {"206 Partial Content", "206"},
        {"400 Bad Request", "400"},
        {"403 Forbidden", "403"},
        {"404 Not Found", "404"},
        {"409 Conflict", "409"},
        {"416 Requested Range Not Satisfiable", "416"},
        {"500 Internal Server Error", "500"},
        {"202 Accepted", "202"},
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        HTTPStatusCode status;
        // Each code is cast from its index, so the table must follow the enum's order, with the
        // unset state at 0 and 202 last. shortText is the number alone, or UNDEFINED for the unset
        // state.
        status.set(static_cast<HTTPStatusCode::Code>(i));
        EXPECT_STREQ(status.text(), texts[i].first);
        EXPECT_STREQ(status.shortText(), texts[i].second);
    }
}

} // namespace

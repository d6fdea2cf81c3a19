/*
 * Tests HTTPConnection in two layers: its static helpers (token check, route key, response head)
 * are called directly on parsed or hand-built requests, and the fixture then starts a live client
 * and drives it over loopback with RawPeer. Each live test writes raw bytes, pumps the loop until
 * the expected number of answers arrives or the peer is closed, and compares the exact bytes
 * received. Together they cover the access rules, routing, request framing across splits and
 * pipelining, the head-size and waiting-request bounds, the exit route and the policy file.
 */
#include "clients/http/HTTPConnection.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "HTTPTestKit.h"

namespace {

using namespace std::chrono_literals;
using httptest::head;
using httptest::RawPeer;
using httptest::versionBody;
using Code = HTTPStatusCode::Code;

// Undefined means the check lets the request through to routing. The token must equal "42"
// exactly, its key is case-sensitive and its value is percent-decoded ("%342" decodes to "42").
// Only the exact URL "/crossdomain.xml", with no query and a single slash, needs no token. A
// request line without an HTTP version parses, but the check answers it with BadRequest.
TEST(HTTPAccessTest, checksTheTokenBeforeAnyRouteWithOnlyThePolicyFileOpen)
{
    struct AccessCase
    {
        const char* request;
        Code expected;
    };
    const std::vector<AccessCase> cases = {
        {"GET /status HTTP/1.1", Code::Forbidden},
        {"GET /status?auth_token=42 HTTP/1.1", Code::Undefined},
        {"GET /status?auth_token=43 HTTP/1.1", Code::Forbidden},
        {"GET /status?auth_token=4 HTTP/1.1", Code::Forbidden},
        {"GET /status?auth_token=420 HTTP/1.1", Code::Forbidden},
        {"GET /status?auth_token= HTTP/1.1", Code::Forbidden},
        {"GET /status?AUTH_TOKEN=42 HTTP/1.1", Code::Forbidden},
        {"GET /status?x=1&auth_token=%342 HTTP/1.1", Code::Undefined},
        {"GET /nowhere HTTP/1.1", Code::Forbidden},
        {"GET /crossdomain.xml HTTP/1.1", Code::Undefined},
        {"GET /crossdomain.xml?a=1 HTTP/1.1", Code::Forbidden},
        {"GET //crossdomain.xml HTTP/1.1", Code::Forbidden},
        {"GET /status?auth_token=42", Code::BadRequest},
    };
    for (const AccessCase& c : cases) {
        // Appending the blank line completes the head, so every case parses to Ok and any
        // difference in result comes from checkAccess alone.
        const std::string input = std::string(c.request) + "\r\n\r\n";
        HTTPParser::HTTPCommand command;
        ASSERT_EQ(HTTPParser::parseRequest(input.data(), input.size(), command), HTTPParser::Result::Ok);
        EXPECT_EQ(HTTPConnection::checkAccess(command, "42"), c.expected) << c.request;
    }
    // Without a token of its own the client lets nothing through, not even an empty one.
    HTTPParser::HTTPCommand command;
    // Nothing is parsed here, so the URL and the query map are both filled by hand to match each
    // other.
    command.url = "/status?auth_token=";
    command.query["auth_token"] = "";
    EXPECT_EQ(HTTPConnection::checkAccess(command, ""), Code::Forbidden);
}

TEST(HTTPAccessTest, routeKeysJoinThePathSegments)
{
    // Only the second member of each pair is joined into the key; an empty list gives "/".
    EXPECT_EQ(HTTPConnection::routeKey({}), "/");
    EXPECT_EQ(HTTPConnection::routeKey({{0, "status"}}), "/status");
    EXPECT_EQ(HTTPConnection::routeKey({{0, "downloads"}, {1, "completed"}, {2, "del"}}), "/downloads/completed/del");
}

TEST(HTTPAccessTest, writesContentRangeForPartialAnswersAndNoContentTypeWithoutBody)
{
    HTTPRequest request(HTTPParser::HTTPCommand(), timeval {});
    request.status.set(HTTPStatusCode::PartialContent);
    request.contentType = "application/octet-stream";
    request.contentLength = 900;
    // Content-Range is written from rangeStart, rangeEnd and total; Content-Length 900 matches 999
    // - 100 + 1 bytes. Since keepAlive is false, the head says Connection: Close.
    request.rangeStart = 100;
    request.rangeEnd = 999;
    request.total = 1000;
    request.keepAlive = false;
    EXPECT_EQ(HTTPConnection::responseHead(request),
              "HTTP/1.1 206 Partial Content\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Range: bytes 100-999/1000\r\n"
              "Content-Length: 900\r\n"
              "Connection: Close\r\n"
              "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
              "transferMode.dlna.org: Streaming\r\n"
              "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
              "\r\n");

    HTTPRequest empty(HTTPParser::HTTPCommand(), timeval {});
    empty.status.set(HTTPStatusCode::RangeNotSatisfiable);
    empty.contentType = "video/x-msvideo";
    // Even with a content type set, a 416 with no body carries no Content-Type and a
    // Content-Length of 0.
    EXPECT_EQ(HTTPConnection::responseHead(empty), head("416 Requested Range Not Satisfiable", "", 0));
}

class HTTPConnectionTest : public httptest::HTTPFixture
{
protected:
    void SetUp() override
    {
        HTTPFixture::SetUp();
        startClient();
        // A port of 0 would mean the client is not listening, and every live test below depends on
        // it.
        ASSERT_NE(client->getPort(), 0);
    }
    // One request on a fresh connection; the whole answer.
    std::string ask(const std::string& request)
    {
        RawPeer peer(client->getPort());
        peer.send(request);
        EXPECT_TRUE(waitForAnswers(peer, 1)) << request;
        return peer.received();
    }
};

TEST_F(HTTPConnectionTest, answersByTokenAndRoute)
{
    const std::string forbidden = head("403 Forbidden", "", 0);
    const std::string notFound = head("404 Not Found", "", 0);
    const std::string version = head("200 OK", "application/xml", versionBody().size()) + versionBody();
    const std::string t = tokenQuery();
    // A token with a digit in front is refused like a missing one. A wrong-case route or an
    // unknown route is checked only after the token, so it gives 404, not 403. The doubled and
    // trailing slashes in the HEAD request still reach /version.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /version HTTP/1.1\r\n\r\n", forbidden},
        {"GET /nowhere HTTP/1.1\r\n\r\n", forbidden},
        {"GET /version?auth_token=1" + client->getAuthToken() + " HTTP/1.1\r\n\r\n", forbidden},
        {"GET /version?" + t + " HTTP/1.1\r\n\r\n", version},
        {"HEAD //version/?" + t + " HTTP/1.1\r\nHost: x\r\n\r\n", version},
        {"GET /VERSION?" + t + " HTTP/1.1\r\n\r\n", notFound},
        {"GET /nowhere?" + t + " HTTP/1.1\r\n\r\n", notFound},
        {"GET /version?" + t + "\r\n\r\n", head("400 Bad Request", "", 0)},
        // Lines that end in a bare LF.
        {"GET /version?" + t + " HTTP/1.1\nHost: x\n\n", version},
        {"\n", head("400 Bad Request", "", 0)},
    };
    for (const auto& [request, answer] : cases)
        EXPECT_EQ(ask(request), answer) << request;
}

TEST_F(HTTPConnectionTest, answersRequestsInArrivalOrderWhetherSplitPipelinedOrOneByOne)
{
    const std::string version = head("200 OK", "application/xml", versionBody().size()) + versionBody();
    const std::string forbidden = head("403 Forbidden", "", 0);
    const std::string good = "GET /version?" + tokenQuery() + " HTTP/1.1\r\n\r\n";
    const std::string bad = "GET /version HTTP/1.1\r\n\r\n";

    // Split inside the request line and inside the blank line: nothing until it is whole.
    RawPeer split(client->getPort());
    split.send(good.substr(0, 7));
    pumpFor(20ms);
    // This sends everything except the final byte, so the blank line is still incomplete and no
    // answer may appear yet.
    split.send(good.substr(7, good.size() - 8));
    pumpFor(20ms);
    split.collect();
    EXPECT_EQ(split.received(), "");
    split.send(good.substr(good.size() - 1));
    ASSERT_TRUE(waitForAnswers(split, 1));
    EXPECT_EQ(split.received(), version);

    // Pipelined in one segment: every request is answered, in order.
    RawPeer pipelined(client->getPort());
    // A refused request does not stop the later ones in the same segment; each gets its own
    // answer, in the order sent.
    pipelined.send(bad + good + bad);
    ASSERT_TRUE(waitForAnswers(pipelined, 3));
    EXPECT_EQ(pipelined.received(), forbidden + version + forbidden);

    // One after the other on the same connection.
    RawPeer sequential(client->getPort());
    sequential.send(good);
    ASSERT_TRUE(waitForAnswers(sequential, 1));
    sequential.send(bad);
    ASSERT_TRUE(waitForAnswers(sequential, 2));
    EXPECT_EQ(sequential.received(), version + forbidden);
    // Keep-alive holds: the connection stays open after two answers.
    EXPECT_FALSE(sequential.isClosed());
}

TEST_F(HTTPConnectionTest, answersAHeadThatOutgrowsTheLimitWith400AndCloses)
{
    RawPeer peer(client->getPort());
    peer.send("GET /version?" + tokenQuery() + " HTTP/1.1\r\nX-Fill: ");
    const std::string fill(4096, 'x');
    // Fills of 4096 bytes are sent until the total passes MaxHeadSize, so the head can never
    // complete within the limit.
    for (size_t sent = 0; sent <= HTTPParser::MaxHeadSize; sent += fill.size())
        peer.send(fill);
    ASSERT_TRUE(waitUntil([&] {
        peer.collect();
        return peer.isClosed();
    }));
    // The 400 is sent with the closing form of the head, and the connection count then falls back
    // to zero.
    EXPECT_EQ(peer.received(), head("400 Bad Request", "", 0, false));
    EXPECT_TRUE(waitUntil([&] { return client->connectionCount() == 0; }));
}

TEST_F(HTTPConnectionTest, closesAClientThatQueuesTooManyUnansweredRequests)
{
    const std::string version = head("200 OK", "application/xml", versionBody().size()) + versionBody();
    const std::string request = "GET /version?" + tokenQuery() + " HTTP/1.1\r\n\r\n";
    // One segment: the first request is being answered, the rest wait behind it.
    std::string most;
    // This builds MaxWaitingRequests + 1 copies: one being answered plus exactly the bound waiting
    // behind it.
    for (size_t i = 0; i <= HTTPConnection::MaxWaitingRequests; ++i)
        most += request;
    // Everything must arrive in one read block, so the whole queue is seen at once rather than
    // drained between reads.
    ASSERT_LT(most.size() + request.size(), static_cast<size_t>(TCPBufferedSocket::ReadBlock));

    RawPeer withinBound(client->getPort());
    withinBound.send(most);
    ASSERT_TRUE(waitForAnswers(withinBound, HTTPConnection::MaxWaitingRequests + 1));
    EXPECT_FALSE(withinBound.isClosed());

    RawPeer beyondBound(client->getPort());
    // One request beyond the bound makes the client close the connection before all requests are
    // answered.
    beyondBound.send(most + request);
    ASSERT_TRUE(waitUntil([&] {
        beyondBound.collect();
        return beyondBound.isClosed();
    }));
    EXPECT_LT(answerCount(beyondBound.received()), HTTPConnection::MaxWaitingRequests + 1);
}

TEST_F(HTTPConnectionTest, exitAnswersWithCloseAndStopsTheLoopOnlyWithTheToken)
{
    EXPECT_EQ(ask("GET /exit HTTP/1.1\r\n\r\n"), head("403 Forbidden", "", 0));
    pumpFor(10ms);
    // Without the token the loop keeps running: stops is still zero after pumping.
    EXPECT_EQ(poller.stops, 0);

    RawPeer peer(client->getPort());
    peer.send("GET /exit?" + tokenQuery() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] {
        peer.collect();
        return peer.isClosed();
    }));
    // With the token the answer closes the connection, and the loop is told to stop.
    EXPECT_EQ(peer.received(), head("200 OK", "", 0, false));
    EXPECT_GE(poller.stops, 1);
}

TEST_F(HTTPConnectionTest, servesThePolicyFileWithoutTokenAnd404WithoutIt)
{
    const std::string path = dataPath + "crossdomain.xml";
    // Removing the file first shows that a missing policy gives 404 without a token. The second
    // removal leaves no file behind for later tests.
    std::remove(path.c_str());
    EXPECT_EQ(ask("GET /crossdomain.xml HTTP/1.1\r\n\r\n"), head("404 Not Found", "", 0));

    const std::string policy = "<?xml version=\"1.0\"?><cross-domain-policy/>\n";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(policy.data(), 1, policy.size(), file);
    std::fclose(file);
    EXPECT_EQ(ask("GET /crossdomain.xml HTTP/1.1\r\n\r\n"), head("200 OK", "text/xml", policy.size()) + policy);
    std::remove(path.c_str());
}

} // namespace

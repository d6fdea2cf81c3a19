#include "clients/http/HTTPClient.h"

#include <algorithm>
#include <string>

#include <memory>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "DescriptorLimit.h"
#include "HTTPTestKit.h"
#include "LoopbackSocket.h"
#include "Tamsken.h"
#include "TCPBufferedSocket.h"
#include "TamskenFacade.h"

namespace {

using httptest::head;
using httptest::versionBody;

bool isListening(uint16_t port)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

class HTTPClientTest : public httptest::HTTPFixture
{
};

TEST_F(HTTPClientTest, listensOnASystemPortAndPublishesPortAndToken)
{
    startClient();
    const uint16_t port = client->getPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(isListening(port));
    EXPECT_EQ(Tamsken::getInstance()->getHttpPort(), port);
    // The plug-in reads them through the facade.
    TamskenFacade facade;
    EXPECT_EQ(facade.getHttpPort(), port);
    const std::string token = client->getAuthToken();
    ASSERT_FALSE(token.empty());
    // 128 bits: 32 hexadecimal digits.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(facade.getAuthToken(), token);

    // Stopping closes the listener; a new start makes a new token.
    stopClient();
    EXPECT_FALSE(isListening(port));
    startClient();
    EXPECT_NE(client->getAuthToken(), token);
    EXPECT_EQ(Tamsken::getInstance()->getAuthToken(), client->getAuthToken());
}

TEST_F(HTTPClientTest, usesTheConfiguredPortAndFallsBackWhenItIsTaken)
{
    const uint16_t wanted = freeLoopbackPort();
    Settings::getInstance()->set(Settings::IntSetting::HTTPPort, wanted);
    startClient();
    EXPECT_EQ(client->getPort(), wanted);

    // A second server on the same port gets one that the system chooses.
    HTTPClient second;
    second.setPoller(&poller);
    second.start();
    EXPECT_NE(second.getPort(), 0);
    EXPECT_NE(second.getPort(), wanted);
    EXPECT_TRUE(isListening(second.getPort()));
    EXPECT_EQ(Tamsken::getInstance()->getHttpPort(), second.getPort());
    second.stop();
    second.closeAll();

    // A value that is no port does the same.
    stopClient();
    Settings::getInstance()->set(Settings::IntSetting::HTTPPort, 70000);
    startClient();
    EXPECT_NE(client->getPort(), 0);
    EXPECT_TRUE(isListening(client->getPort()));
}

TEST_F(HTTPClientTest, answersCurlByteForByte)
{
    startClient();
    const std::string token = client->getAuthToken();
    EXPECT_EQ(curl(url("/version?auth_token=" + token)),
              head("200 OK", "application/xml", versionBody().size()) + versionBody());
    EXPECT_EQ(curl(url("//version/?x=%41&auth_token=" + token)),
              head("200 OK", "application/xml", versionBody().size()) + versionBody());
    EXPECT_EQ(curl(url("/version")), head("403 Forbidden", "", 0));
    EXPECT_EQ(curl(url("/version?auth_token=" + token + "0")), head("403 Forbidden", "", 0));
    EXPECT_EQ(curl(url("/nowhere?auth_token=" + token)), head("404 Not Found", "", 0));
    // Two requests on one curl connection, answered in order and kept alive.
    const std::string twice = curl(url("/version?auth_token=" + token) + " " + url("/nowhere?auth_token=" + token));
    EXPECT_EQ(twice, head("200 OK", "application/xml", versionBody().size()) + versionBody()
                         + head("404 Not Found", "", 0));
    // A range header is no business of an XML answer.
    EXPECT_EQ(curl("-r 0-5 " + url("/version?auth_token=" + token)),
              head("200 OK", "application/xml", versionBody().size()) + versionBody());
    EXPECT_EQ(curl(url("/exit?auth_token=" + token)), head("200 OK", "", 0, false));
    EXPECT_GE(poller.stops, 1);
}

// Local programs and pages can open connections too: idle ones and heads that never end
// go after the idle time, and no more than the cap are kept: a newcomer takes the place
// of the one idle longest.
TEST_F(HTTPClientTest, idleConnectionsCloseAndTheirNumberIsCapped)
{
    startClient();
    client->setIdleTimeout({0, 200000});
    httptest::RawPeer idle(client->getPort());
    httptest::RawPeer half(client->getPort());
    half.send("GET /version?" + tokenQuery() + " HTTP/1.1\r\n");   // a head never finished
    ASSERT_TRUE(waitUntil([&] { return client->connectionCount() == 2; }));
    EXPECT_TRUE(waitUntil([&] {
        idle.collect();
        half.collect();
        return idle.isClosed() && half.isClosed();
    }));
    EXPECT_TRUE(waitUntil([&] { return client->connectionCount() == 0; }));

    DescriptorLimit low(128);   // an eighth: 16 connections
    ASSERT_TRUE(low.ok());
    client->setIdleTimeout({30, 0});
    std::vector<std::unique_ptr<httptest::RawPeer>> crowd;
    for (size_t i = 0; i < 30; ++i) {
        crowd.push_back(std::make_unique<httptest::RawPeer>(client->getPort()));
        ASSERT_TRUE(waitUntil([&] { return client->connectionCount() == std::min<size_t>(i + 1, 16); }));
    }
    EXPECT_TRUE(waitUntil([&] {
        size_t closed = 0;
        for (size_t i = 0; i < 14; ++i) {
            crowd[i]->collect();
            closed += crowd[i]->isClosed() ? 1 : 0;
        }
        return closed == 14;
    }));
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client->connectionCount(), 16u);
    for (size_t i = 14; i < crowd.size(); ++i) {
        crowd[i]->collect();
        EXPECT_FALSE(crowd[i]->isClosed()) << i;
    }
    crowd.clear();
}

// Local programs that trickle a byte of a request head now and then: the page's requests
// still get in when they fill the API, and they go after the idle time like silent ones.
TEST_F(HTTPClientTest, aTricklingCrowdLocksNoOneOut)
{
    startClient();
    client->setIdleTimeout({1, 0});
    auto low = std::make_unique<DescriptorLimit>(128);   // an eighth: 16 connections
    ASSERT_TRUE(low->ok());
    std::vector<std::unique_ptr<httptest::RawPeer>> crowd;
    auto trickle = [&] {
        for (auto& peer : crowd) {
            peer->collect();
            if (!peer->isClosed())
                peer->send("G", 1);
        }
        // Those that went make room for new ones: the crowd stays at the cap.
        pumpFor(std::chrono::milliseconds(20));
        while (client->connectionCount() < 16) {
            crowd.push_back(std::make_unique<httptest::RawPeer>(client->getPort()));
            const uint16_t port = crowd.back()->localPort();
            ASSERT_TRUE(waitUntil([&] {
                for (const auto& entry : client->connections()) {
                    const auto* connection = dynamic_cast<const TCPBufferedSocket*>(entry.second);
                    if (connection && connection->getRemoteAddress().port == port)
                        return true;
                }
                return false;
            }));
        }
    };
    trickle();
    ASSERT_EQ(client->connectionCount(), 16u);
    const std::string request = "GET /version?" + tokenQuery() + " HTTP/1.1\r\n\r\n";
    const std::string answer = head("200 OK", "application/xml", versionBody().size()) + versionBody();
    for (int i = 0; i < 10; ++i) {
        trickle();
        httptest::RawPeer page(client->getPort());
        page.send(request);
        ASSERT_TRUE(waitForAnswers(page, 1)) << i;
        EXPECT_EQ(page.received(), answer);
        pumpFor(std::chrono::milliseconds(200));
    }
    crowd.clear();
    ASSERT_TRUE(waitUntil([&] { return client->connectionCount() == 0; }));
    low.reset();

    // Bytes keep coming, no request: it goes after the idle time all the same.
    httptest::RawPeer trickler(client->getPort());
    EXPECT_TRUE(waitUntil([&] {
        trickler.collect();
        if (!trickler.isClosed())
            trickler.send("G", 1);
        pumpFor(std::chrono::milliseconds(100));
        return trickler.isClosed();
    }));
}

} // namespace

#pragma once

// A started HTTPClient on a test loop, and a raw loopback peer that sends bytes and
// collects what comes back.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Commands.h"
#include "LoopPump.h"
#include "WaitFor.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "Settings.h"
#include "clients/http/HTTPClient.h"
#include "netcore/ClientManager.h"

namespace httptest
{
using namespace std::chrono_literals;

// Counts the loop stops that "/exit" asks for.
class CountingPoller : public Poller
{
public:
    void stop() override
    {
        ++stops;
        Poller::stop();
    }
    int stops = 0;
};

using RawPeer = LoopbackPeer;

class HTTPFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings::getInstance()->set(Settings::IntSetting::HTTPPort, 0);
        ASSERT_TRUE(poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&poller);
    }
    void TearDown() override
    {
        stopClient();
        ClientManager::getInstance()->setPoller(nullptr);
    }

    void startClient()
    {
        client = std::make_unique<HTTPClient>();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(client.get()));
    }
    void stopClient()
    {
        if (!client)
            return;
        ClientManager::getInstance()->removeClient(client.get());
        pumpFor(10ms);
        client.reset();
    }

    void pump() { m_loop.pump(); }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return m_loop.waitUntil(done, deadline);
    }
    void pumpFor(std::chrono::milliseconds span) { m_loop.pumpFor(span); }
    // Waits until the peer holds `count` whole answers (heads with their bodies).
    bool waitForAnswers(RawPeer& peer, size_t count)
    {
        return waitUntil([&] {
            peer.collect();
            return answerCount(peer.received()) >= count;
        });
    }
    static size_t answerCount(const std::string& bytes)
    {
        size_t count = 0;
        size_t position = 0;
        for (;;) {
            const size_t headEnd = bytes.find("\r\n\r\n", position);
            if (headEnd == std::string::npos)
                return count;
            const size_t lengthAt = bytes.find("Content-Length: ", position);
            size_t body = 0;
            if (lengthAt != std::string::npos && lengthAt < headEnd)
                body = std::stoul(bytes.substr(lengthAt + 16));
            if (bytes.size() < headEnd + 4 + body)
                return count;
            ++count;
            position = headEnd + 4 + body;
        }
    }
    std::string tokenQuery() const { return "auth_token=" + client->getAuthToken(); }

    // curl as the outside client, on a thread of its own while this thread runs the loop;
    // what it printed (with -i, the head as received and the body).
    std::string curl(const std::string& arguments)
    {
        std::string output;
        std::atomic<bool> done {false};
        std::thread runner([&] {
            output = commandOutput("curl -s -i --http1.1 --max-time 10 " + arguments + " 2>/dev/null");
            done = true;
        });
        const bool finished = waitUntil([&] { return done.load(); }, std::chrono::seconds(20));
        runner.join();
        EXPECT_TRUE(finished);
        return output;
    }
    // A quoted URL of the API for curl.
    std::string url(const std::string& pathAndQuery) const
    {
        return "'http://127.0.0.1:" + std::to_string(client->getPort()) + pathAndQuery + "'";
    }

    CountingPoller poller;
    std::unique_ptr<HTTPClient> client;

private:
    LoopPump m_loop {poller, {0, 2000}};
};

// The head the API writes, byte for byte.
inline std::string head(const std::string& status, const std::string& contentType, size_t length,
                        bool keepAlive = true)
{
    std::string text = "HTTP/1.1 " + status + "\r\nAccess-Control-Allow-Origin: *\r\n";
    if (length != 0)
        text += "Content-Type: " + contentType + "\r\n";
    text += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) + "\r\n";
    text += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    text += "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
            "\r\n";
    return text;
}

// The "/version" answer's body.
inline const std::string& versionBody()
{
    static const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Version>1.0.7</Version>\r\n";
    return body;
}
} // namespace httptest

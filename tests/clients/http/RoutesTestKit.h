#pragma once

// The API's routes with the engine around them: the clients the routes look up by name
// (port checker, a hub session on the test hub, peer listener, UDP), the upload manager
// on the test loop, settings saved into the sandbox, and the answers' fixed parts.

#include <string>

#include <sys/stat.h>

#include "HTTPTestKit.h"
#include "HubSession.h"
#include "Sandbox.h"
#include "TestHub.h"
#include "clients/dc/DCClient.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/udp/UDPClient.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"

namespace httptest
{
constexpr const char* XmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

// A whole XML answer: head and body.
inline std::string xmlAnswer(const std::string& document)
{
    const std::string body = XmlDeclaration + document;
    return head("200 OK", "application/xml", body.size()) + body;
}

// An answer without a body.
inline std::string emptyAnswer(const std::string& status, bool keepAlive = true)
{
    return head(status, "", 0, keepAlive);
}

class RoutesFixture : public HTTPFixture
{
protected:
    void SetUp() override
    {
        HTTPFixture::SetUp();
        configureTestHubSession(hub.port(), sandbox.path() + "/conf.xml");
        Settings* settings = Settings::getInstance();
        settings->set(Settings::StrSetting::BindAddress, "127.0.0.1");
        settings->set(Settings::IntSetting::TCPPort, 0);
        settings->set(Settings::IntSetting::UDPPort, 0);
        settings->set(Settings::IntSetting::IgnoreShareHidden, 0);
        settings->set(Settings::IntSetting::IgnoreShareSystem, 0);
        UploadManager::getInstance()->setPoller(&poller);
        UploadManager::getInstance()->setEnabled(true);
        ClientManager* clients = ClientManager::getInstance();
        ASSERT_TRUE(clients->addClient(&checker));
        ASSERT_TRUE(clients->addClient(&hubClient));
        ASSERT_TRUE(clients->addClient(&peers));
        startClient();
        ASSERT_TRUE(clients->addClient(&udp));
        ASSERT_TRUE(waitUntil([this] { return hub.isOnline("tester"); }));
    }
    void TearDown() override
    {
        ClientManager* clients = ClientManager::getInstance();
        // The hub session first: what the hub still relays (our own searches) must not
        // reach it once the UDP client is gone.
        clients->removeClient(&hubClient);
        clients->removeClient(&udp);
        stopClient();
        clients->removeClient(&peers);
        clients->removeClient(&checker);
        for (const auto& root : ShareManager::getInstance()->getShareRoots())
            ShareManager::getInstance()->removeShare(root.first);
        UploadManager::getInstance()->setPoller(nullptr);
        HTTPFixture::TearDown();
    }

    // The API path with the token appended to its query.
    std::string api(const std::string& path, const std::string& query = std::string()) const
    {
        return url(path + "?" + (query.empty() ? "" : query + "&") + tokenQuery());
    }

    Sandbox sandbox;
    TestHub hub;
    PortChecker checker;
    HubClient hubClient;
    DCClient peers;
    UDPClient udp;
};
} // namespace httptest

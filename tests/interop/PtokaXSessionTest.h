#pragma once

// Our hub session alone against PtokaX: the session on a Poller that the test drives in
// short turns, the hub on 127.0.0.1 in the test's folder.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "HubSession.h"
#include "InteropKit.h"
#include "LoopPump.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "Sandbox.h"
#include "clients/dc/DCCommands.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"

class PtokaXSessionTest : public ::testing::Test
{
protected:
    // PtokaX with the extra settings, and the session's settings pointing at it.
    void startHub(const std::string& settings = "")
    {
        ASSERT_TRUE(interop::startPtokaX(m_hub, m_box.path() + "/hub", settings));
        configureTestHubSession(m_hub->port(), m_box.path() + "/conf.xml");
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
    }
    void startClient(const HubClient::Timing& timing)
    {
        m_client = std::make_unique<HubClient>();
        m_client->setTiming(timing);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    }
    // A user of the test's own over a plain socket, through the hub's $Hello for the nick;
    // what follows ($Version, $GetNickList, $MyINFO) is the caller's.
    ::testing::AssertionResult validateRawUser(LoopbackPeer& user, const std::string& nick)
    {
        using namespace std::chrono_literals;
        if (!m_loop.waitUntil([&] {
                user.collect();
                return user.received().find("Pk=") != std::string::npos;
            }, 10s))
            return ::testing::AssertionFailure() << "no $Lock: " << user.received();
        const std::string lock = user.received().substr(6, user.received().find(' ', 6) - 6);
        user.send("$Supports NoHello|" + DCCommands::makeKeyCommand(lock) + "$ValidateNick " + nick + "|");
        if (!m_loop.waitUntil([&] {
                user.collect();
                return user.received().find("$Hello " + nick + "|") != std::string::npos;
            }, 10s))
            return ::testing::AssertionFailure() << "no $Hello: " << user.received();
        return ::testing::AssertionSuccess();
    }
    void TearDown() override
    {
        using namespace std::chrono_literals;
        if (m_client) {
            ClientManager::getInstance()->removeClient(m_client.get());
            m_loop.pumpFor(20ms);
            m_client.reset();
        }
        ClientManager::getInstance()->setPoller(nullptr);
        if (m_hub)
            m_hub->stop();
    }

    Sandbox m_box;
    std::unique_ptr<interop::PtokaXHub> m_hub;
    Poller m_poller;
    LoopPump m_loop {m_poller};
    std::unique_ptr<HubClient> m_client;
};

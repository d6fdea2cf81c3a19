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
#include "Poller.h"
#include "Sandbox.h"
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

#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

struct evconnlistener;

// The local HTTP API's listener, registered in ClientManager as "HTTPClient". It listens
// on loopback at the setting HTTPPort (0, or a port that is taken: one the system
// chooses), makes the access token every request but "/crossdomain.xml" must carry, and
// publishes port and token to the engine object for the plug-in. Engine loop only.
class HTTPClient : public ClientBase
{
public:
    HTTPClient();
    ~HTTPClient() override;

    void start() override;
    void stop() override;
    Socket* createConnection(bufferevent* bev) override;
    void closeConnection(Socket* socket) override;

    // The decimal text of a 32-bit number; empty before start().
    const std::string& getAuthToken() const { return m_token; }
    // The bound port; 0 when not listening.
    uint16_t getPort() const { return m_port; }

private:
    bool listen(uint16_t port);

    std::string m_token;
    evconnlistener* m_listener = nullptr;
    uint16_t m_port = 0;
};

#pragma once

#include <cstdint>
#include <string>

#include <sys/time.h>

#include "netcore/ClientBase.h"

struct evconnlistener;

// The local HTTP API's listener, registered in ClientManager as "HTTPClient". It listens
// on loopback at the setting HTTPPort (0, or a port that is taken: one the system
// chooses), makes the access token every request but "/crossdomain.xml" must carry, and
// publishes port and token to the engine object for the plug-in. Engine loop only.
class HTTPClient : public ClientBase
{
public:
    // Open API connections (also no more than an eighth of the descriptors): room for a
    // hundred players reading streams. A new connection takes the place of the one idle
    // longest (no request, or one never finished), so the page always gets in.
    static constexpr size_t MaxConnections = 256;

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
    // How long a connection may be idle, or its output stalled (120 s); a player paused on
    // its /play stream holds the output back as long as it likes.
    void setIdleTimeout(const timeval& timeout) { m_idleTimeout = timeout; }

private:
    bool listen(uint16_t port);

    std::string m_token;
    evconnlistener* m_listener = nullptr;
    uint16_t m_port = 0;
    timeval m_idleTimeout {120, 0};
};

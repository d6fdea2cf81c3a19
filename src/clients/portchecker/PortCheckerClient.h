#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

class PortChecker;

// One probe: a connection to the port-checker server that asks it to send the token to
// one of our ports. Not registered in ClientManager; the port checker owns it and frees
// it once its connection has closed.
class PortCheckerClient : public ClientBase
{
public:
    explicit PortCheckerClient(PortChecker& checker);
    ~PortCheckerClient() override;

    void start() override {}
    void stop() override {}
    Socket* createConnection(bufferevent* bev) override;
    void onConnectError(bufferevent* bev) override;
    void onConnectTimeout(bufferevent* bev) override;
    void closeConnection(Socket* socket) override;

    // Connects to the checker's server on the loop; a connection that cannot start is
    // reported to the checker at once as "error connecting".
    void check(const std::string& protocol, uint16_t port, const std::string& token, Poller* loop);
    // The probe is over and its connection gone: the client may be freed.
    bool isFinished() const;

private:
    void fail(const char* data, const char* logText);
    void clearFields();

    PortChecker& m_checker;
    uint16_t m_port = 0;
    std::string m_protocol;
    std::string m_token;
};

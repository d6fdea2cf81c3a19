#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "TCPBufferedSocket.h"
#include "clients/dc/DCParser.h"

class PortChecker;

// The connection to the port-checker server: sends the one HTTP request that asks for
// the probe. The server's answer is parsed and ignored; the probe itself arrives on the
// probed port.
class PortCheckerConnection : public TCPBufferedSocket
{
public:
    PortCheckerConnection(bufferevent* bev, PortChecker& checker, std::string protocol, uint16_t port,
                          std::string token, time_t timeout);

    void onConnected() override;
    void onTimeout() override;

    // "GET /checkport/?proto=<protocol>&port=<port>&data=$PC%20<token> HTTP/1.0\r\n\r\n":
    // the data parameter is the command the server sends back to the port.
    static std::string makeRequest(const std::string& protocol, uint16_t port, const std::string& token);

private:
    DCParser m_parser;
    PortChecker& m_checker;
    std::string m_protocol;
    uint16_t m_port;
    std::string m_token;
    time_t m_timeout;
};

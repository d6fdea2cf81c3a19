#pragma once

#include <cstdint>
#include <string>

#include "netcore/ClientBase.h"

class UDPConnection;

// The engine's one UDP socket, registered in ClientManager as "UDPClient": it receives
// the answers to active searches and the port checker's probes, and sends the engine's
// answers to active searchers. The port is bound in every connection mode.
// Engine loop only.
class UDPClient : public ClientBase
{
public:
    // getPort() without a bound socket.
    static constexpr uint16_t NoPort = 65535;

    UDPClient();
    ~UDPClient() override;

    // Binds the port of the setting UDPPort; when no port can be bound the hub client
    // goes passive.
    void start() override;
    void stop() override {}
    Socket* createUDPConnection(event* readEvent) override;
    void closeUDPConnection(Socket* socket) override;

    // Binds the port on BindAddress (any free port when it is taken) and makes
    // that socket the current connection, replacing an older one. False when not even
    // a free port could be bound; the older connection then stays.
    bool listen(uint16_t port);
    // The bound local port; NoPort without a connection.
    uint16_t getPort() const;
    // One datagram to the IPv4 address and port (host order); true when bytes went out.
    bool send(const std::string& text, uint32_t address, uint16_t port);

    UDPConnection* getUDPConnection() const { return m_connection; }

private:
    UDPConnection* m_connection = nullptr;
};

#pragma once

#include <string>

#include "CHash.h"
#include "Singleton.h"

class ClientBase;
class Poller;

// The registry of the running clients by unique name ("HubClient", "DCClient",
// "UDPClient", "PortChecker", "StatisticClient", "HTTPClient"). It hands each client the
// engine loop and starts it; it never owns or deletes a client. Engine thread only.
class ClientManager : public Singleton<ClientManager>
{
public:
    ~ClientManager() override = default;

    void setPoller(Poller* poller) { m_poller = poller; }
    Poller* getPoller() const { return m_poller; }

    // Registers and starts the client; false (nothing done) when the name is taken.
    bool addClient(ClientBase* client);
    // Stops the client, closes what it still holds and unregisters it; only when this very
    // object is the one registered under its name. False otherwise.
    bool removeClient(ClientBase* client);
    ClientBase* getClient(const std::string& name) const;
    size_t size() const { return m_clients.size(); }

private:
    friend class Singleton<ClientManager>;
    ClientManager() = default;

    Poller* m_poller = nullptr;
    CHash<ClientBase*> m_clients;
};

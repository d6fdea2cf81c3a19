#include "netcore/ClientManager.h"

#include "CallbackGuard.h"
#include "Log.h"
#include "netcore/ClientBase.h"

bool ClientManager::addClient(ClientBase* client)
{
    if (!client || m_clients.contains(client->name().c_str()))
        return false;
    if (!m_clients.insert(client->name().c_str(), client)) {
        LOG_ERROR("A client without a name cannot be registered");
        return false;
    }
    client->setManager(this);
    if (m_poller)
        client->setPoller(m_poller);
    client->start();
    return true;
}

bool ClientManager::removeClient(ClientBase* client)
{
    if (!client)
        return false;
    auto it = m_clients.find(client->name().c_str());
    // Another object under the same name is not this client's entry.
    if (it == m_clients.end() || it->second != client)
        return false;
    m_clients.erase(it);
    client->setManager(nullptr);
    // Whatever stop() does, the client leaves with nothing open: a restart in the same
    // process must be able to bind the same ports again.
    try {
        client->stop();
    } catch (...) {
        LOG_ERROR("Exception stopping " << client->name() << ": " << currentExceptionText());
    }
    client->closeAll();
    return true;
}

ClientBase* ClientManager::getClient(const std::string& name) const
{
    auto it = m_clients.find(name.c_str());
    return it == m_clients.end() ? nullptr : it->second;
}

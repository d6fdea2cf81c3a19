/*
 * Layers peer connections over the source lists. m_online holds the one registered connection per
 * nick, m_idle holds those carrying no chunk, and m_idleByDownload holds, for each TTH, the idle
 * connections of its sources, re-sorted fastest first whenever one turns idle. A connection is
 * added (online and idle), moves between setBusy and setIdle, and is then removed;
 * removeConnection makes it busy first, so no idle list keeps a pointer to it. The overrides keep
 * these maps in step with source changes: a new source is offered its idle connection, a dropped
 * user or download takes its connection out, and a nick left without any download has its
 * connection closed.
 */
#include "downloads/DownloadOnlineSources.h"

#include <algorithm>
#include <utility>

#include "Log.h"
#include "clients/dc/DCConnection.h"

bool DownloadOnlineSources::addSource(const TTHValue& tth, const std::string& nick)
{
    // Only a nick that really is in the list gets its connection offered; when a full list kept
    // every source, the call returns false and the idle lists stay as they were.
    if (!DownloadSources::addSource(tth, nick))
        return false;
    auto idle = m_idle.find(nick);
    if (idle == m_idle.end())
        return true;
    // Appended without a re-sort, so the connection goes last even when it is faster; the find
    // stops a second copy when the nick was already a source of the TTH.
    std::vector<DCConnection*>& connections = m_idleByDownload[tth];
    if (std::find(connections.begin(), connections.end(), idle->second) == connections.end())
        connections.push_back(idle->second);
    return true;
}

void DownloadOnlineSources::removeUser(const std::string& nick)
{
    // The base call runs first, so the nick no longer counts as a source; the connection is then
    // unregistered but not closed here.
    DownloadSources::removeUser(nick);
    if (DCConnection* connection = getConnection(nick))
        removeConnection(connection);
}

void DownloadOnlineSources::removeDownload(const TTHValue& tth)
{
    // Copied before the base call erases the TTH's list, because these nicks are needed afterwards
    // to see who is left without any download.
    const std::vector<std::string> nicks = getSources(tth);
    DownloadSources::removeDownload(tth);
    // Connections of nicks that still have other downloads stay idle for those; none is
    // left waiting for a download that is gone.
    m_idleByDownload.erase(tth);
    // E.g. nicks A and B serve this TTH and B also serves another: A's connection is unregistered
    // and closed, while B's stays registered and idle for the other download.
    for (const std::string& nick : nicks) {
        if (isSource(nick))
            continue;
        if (DCConnection* connection = getConnection(nick)) {
            removeConnection(connection);
            release(connection);
        }
    }
}

bool DownloadOnlineSources::isOnline(const std::string& nick) const
{
    ASSERT(!nick.empty());
    return m_online.count(nick) != 0;
}

bool DownloadOnlineSources::isIdle(const std::string& nick) const
{
    ASSERT(!nick.empty());
    return m_idle.count(nick) != 0;
}

DCConnection* DownloadOnlineSources::getConnection(const std::string& nick) const
{
    ASSERT(!nick.empty());
    auto online = m_online.find(nick);
    return online == m_online.end() ? nullptr : online->second;
}

void DownloadOnlineSources::addConnection(DCConnection* connection)
{
    ASSERT(connection);
    const std::string nick = getNick(connection);
    ASSERT(!nick.empty() && m_online.count(nick) == 0);
    m_online.emplace(nick, connection);
    setIdle(connection);
}

void DownloadOnlineSources::removeConnection(DCConnection* connection)
{
    ASSERT(connection);
    const std::string nick = getNick(connection);
    ASSERT(isRegistered(connection, nick));
    // An idle connection first leaves every idle list through setBusy, so nothing still points at
    // it once it is out of m_online.
    if (m_idle.count(nick) != 0)
        setBusy(connection);
    m_online.erase(nick);
}

void DownloadOnlineSources::setIdle(DCConnection* connection)
{
    ASSERT(connection);
    const std::string nick = getNick(connection);
    ASSERT(isRegistered(connection, nick) && m_idle.count(nick) == 0);
    m_idle.emplace(nick, connection);
    // Each download of the nick gets the connection, and each of those lists is sorted again in
    // full.
    for (const TTHValue& tth : getDownloads(nick)) {
        std::vector<DCConnection*>& connections = m_idleByDownload[tth];
        connections.push_back(connection);
        sortBySpeed(connections);
    }
}

void DownloadOnlineSources::setBusy(DCConnection* connection)
{
    ASSERT(connection);
    const std::string nick = getNick(connection);
    ASSERT(isRegistered(connection, nick) && m_idle.count(nick) != 0);
    m_idle.erase(nick);
    // Every per-download list is scanned, not only the nick's downloads, and a list emptied here
    // is erased.
    for (auto it = m_idleByDownload.begin(); it != m_idleByDownload.end();) {
        std::vector<DCConnection*>& connections = it->second;
        connections.erase(std::remove(connections.begin(), connections.end(), connection), connections.end());
        if (connections.empty())
            it = m_idleByDownload.erase(it);
        else
            ++it;
    }
}

DCConnection* DownloadOnlineSources::getIdleConnection(const TTHValue& tth) const
{
    auto idle = m_idleByDownload.find(tth);
    // The front is the fastest only as of the last sort; connections appended by addSource sit
    // unsorted at the end.
    return idle == m_idleByDownload.end() || idle->second.empty() ? nullptr : idle->second.front();
}

std::string DownloadOnlineSources::getNick(DCConnection* connection) const
{
    return connection->getRemoteNick();
}

uint64_t DownloadOnlineSources::getSpeed(DCConnection* connection) const
{
    return connection->getSpeed();
}

void DownloadOnlineSources::release(DCConnection* connection)
{
    connection->close("No more downloads from this peer");
}

bool DownloadOnlineSources::isRegistered(DCConnection* connection, const std::string& nick) const
{
    if (nick.empty())
        return false;
    auto online = m_online.find(nick);
    return online != m_online.end() && online->second == connection;
}

void DownloadOnlineSources::sortBySpeed(std::vector<DCConnection*>& connections) const
{
    // Each speed is read once: a connection's figure follows the loop clock.
    std::vector<std::pair<uint64_t, DCConnection*>> bySpeed;
    // Speeds are paired with their connections so the sort compares stored figures: speeds A=5,
    // B=9, C=7 give B, C, A; ties keep no set order.
    bySpeed.reserve(connections.size());
    for (DCConnection* connection : connections)
        bySpeed.emplace_back(getSpeed(connection), connection);
    std::sort(bySpeed.begin(), bySpeed.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < connections.size(); ++i)
        connections[i] = bySpeed[i].second;
}

size_t DownloadOnlineSources::getOnlineCount(const TTHValue& tth) const
{
    size_t online = 0;
    // Counts registered connections, idle or busy, among the TTH's source nicks; m_online.count
    // gives 0 or 1 per nick.
    for (const std::string& nick : getSources(tth))
        online += m_online.count(nick);
    return online;
}

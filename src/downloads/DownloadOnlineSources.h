#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "downloads/DownloadSources.h"

class DCConnection;

// The sources plus the peer connections of their nicks: at most one registered
// connection per nick, which is idle while it carries no chunk, and for each download the
// idle connections that can serve it, fastest first. Engine loop only.
class DownloadOnlineSources : public DownloadSources
{
public:
    DownloadOnlineSources() = default;
    ~DownloadOnlineSources() override = default;

    // Also offers the nick's idle connection to the TTH (at the end of its idle list).
    bool addSource(const TTHValue& tth, const std::string& nick) override;
    // Also unregisters the nick's connection.
    void removeUser(const std::string& nick) override;
    // Also unregisters and releases the connections of the nicks left without any
    // download.
    void removeDownload(const TTHValue& tth) override;

    bool isOnline(const std::string& nick) const;
    bool isIdle(const std::string& nick) const;
    DCConnection* getConnection(const std::string& nick) const;

    // The connection's nick has none registered: it becomes online and idle.
    void addConnection(DCConnection* connection);
    // The registered connection of its nick leaves (made busy first when idle).
    void removeConnection(DCConnection* connection);
    // The registered, busy connection becomes idle and joins the idle list of every
    // download of its nick, each re-sorted fastest first.
    void setIdle(DCConnection* connection);
    // The registered, idle connection leaves every idle list.
    void setBusy(DCConnection* connection);

    // The fastest idle connection that serves the TTH, or null.
    DCConnection* getIdleConnection(const TTHValue& tth) const;
    // Registered connections that carry a chunk.
    size_t getBusyCount() const { return m_online.size() - m_idle.size(); }
    // Sources of the TTH that have a registered connection, idle or busy.
    size_t getOnlineCount(const TTHValue& tth) const;

protected:
    bool hasConnection(const std::string& nick) const override { return isOnline(nick); }
    // How a connection is seen here; tests stand in for real peer connections.
    virtual std::string getNick(DCConnection* connection) const;
    // The connection's own figure: the greater of its receive rate now and that of its
    // last chunk.
    virtual uint64_t getSpeed(DCConnection* connection) const;
    // A connection no download needs any more is closed: peers allow one connection per
    // user, and an open one nobody uses would make them refuse the next.
    virtual void release(DCConnection* connection);

private:
    bool isRegistered(DCConnection* connection, const std::string& nick) const;
    void sortBySpeed(std::vector<DCConnection*>& connections) const;

    std::map<std::string, DCConnection*> m_online;
    std::map<std::string, DCConnection*> m_idle;
    std::map<TTHValue, std::vector<DCConnection*>> m_idleByDownload;
};

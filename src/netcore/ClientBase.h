#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/time.h>

struct event;
struct bufferevent;
struct evconnlistener;

class ClientManager;
class Poller;
class Socket;
class TCPBufferedSocket;

// A network client: owns one kind of connection, keyed by socket handle. The loop
// reports new sockets here; the subclass makes the connection objects. Connections are
// freed by the close operations: taken out of the map and off the socket at once, and
// deleted on a later pass of the loop, so a handler that ends its own connection never
// runs on a deleted object.
//
// Everything here runs on the client's loop thread.
class ClientBase
{
public:
    explicit ClientBase(std::string name);
    // Closes what is still open (base close operations) and frees the listeners.
    virtual ~ClientBase();
    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Connection objects for a bound UDP socket and for a TCP connection; none refuses it.
    virtual Socket* createUDPConnection(event* readEvent);
    virtual Socket* createConnection(bufferevent* bev);
    // An outgoing connection failed; the loop frees the bufferevent afterwards.
    virtual void onConnectError(bufferevent* bev);
    virtual void onConnectTimeout(bufferevent* bev);
    // Free a connection: out of the map, socket released, object deleted later. Overrides
    // do their bookkeeping and then call these.
    virtual void closeUDPConnection(Socket* socket);
    virtual void closeConnection(Socket* socket);

    // An outgoing connection by host name; false when it cannot start (no callback then).
    bool connect(const std::string& host, uint16_t port, const std::string& bindAddress = {});
    Socket* addConnection(bufferevent* bev);
    Socket* addUDPConnection(event* readEvent);
    Socket* getConnection(int socket) const;
    TCPBufferedSocket* getTCPConnection(bufferevent* bev) const;
    // The output drained: frees a closed connection, else its onWrite().
    void handleWritable(Socket* socket);
    // The connection's idle time-out: its output did not move (writing), or nothing came
    // in. Frees it at once, unless it only waits for us to read on, or its peer may hold
    // our output back.
    void handleIdle(TCPBufferedSocket* connection, bool writing);
    // Closes with the reason (a reason given earlier stays) and frees the connection at once.
    void disconnect(Socket* socket, const std::string& reason = "Disconnect");
    // Frees every mapped connection (through the close operations) and every listener
    // opened for this client, and deletes the freed connections unless one of them is
    // inside a callback. ClientManager::removeClient calls it after stop(); a subclass
    // whose connections use its own state calls it in its destructor.
    void closeAll();
    // A connection's callback threw: logged, the connection dropped. Never throws.
    void dropAfterException(Socket* socket, const char* where) noexcept;

    const std::string& name() const { return m_name; }
    ClientManager* getManager() const { return m_manager; }
    void setManager(ClientManager* manager) { m_manager = manager; }
    Poller* getPoller() const { return m_poller; }
    void setPoller(Poller* poller) { m_poller = poller; }
    const std::map<int, Socket*>& connections() const { return m_connections; }
    size_t connectionCount() const { return m_connections.size(); }
    const std::set<evconnlistener*>& listeners() const { return m_listeners; }

    // Marks a loop callback into one of this client's connections, so nothing deletes a
    // connection that is still on the stack.
    class CallbackScope
    {
    public:
        explicit CallbackScope(ClientBase* client) : m_client(client) { ++m_client->m_callbackDepth; }
        ~CallbackScope() { --m_client->m_callbackDepth; }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        ClientBase* m_client;
    };

    // Poller bookkeeping: the listeners it opened for this client, and the outgoing
    // connections still connecting (closeAll() frees both).
    void addListener(evconnlistener* listener) { m_listeners.insert(listener); }
    void forgetListener(evconnlistener* listener) { m_listeners.erase(listener); }
    void addPendingConnect(bufferevent* bev) { m_pendingConnects.insert(bev); }
    void forgetPendingConnect(bufferevent* bev) { m_pendingConnects.erase(bev); }
    size_t pendingConnectCount() const { return m_pendingConnects.size(); }
    bool isPendingConnect(bufferevent* bev) const { return m_pendingConnects.count(bev) != 0; }

protected:
    // A connection cap that leaves descriptors for everything else: at most `cap`, and no
    // more than the process's descriptor limit divided by `share`.
    static size_t fitToDescriptors(size_t cap, size_t share);
    // Makes room for a new connection in a full client: frees the connection that has gone
    // longest without a whole command among those that wait for nothing from us (and that
    // `spare` does not keep) or that take their output too slowly (setSlowOutput).
    // `among` narrows the choice (none: any); `anyOutput`: output on its way does not keep
    // a connection either. False when every connection is busy.
    using ConnectionTest = std::function<bool(const TCPBufferedSocket&)>;
    bool dropOldestIdle(const ConnectionTest& spare = {}, const ConnectionTest& among = {}, bool anyOutput = false);
    // A connection whose queued output leaves at less than floorPerSecond over the window
    // counts as idle when room is needed; the client samples its connections for it.
    void setSlowOutput(uint64_t floorPerSecond, const timeval& window);
    bool isSlowOutput(const TCPBufferedSocket& connection, const timeval& now) const;
    // Takes the entry out of the map when it still maps this connection.
    void eraseConnection(Socket* socket);
    void eraseConnection(int socket);
    // Deletes the connection on a later pass of the loop (at once when there is no loop).
    void deleteLater(Socket* socket);

private:
    static void onReap(int, short, void* arg);
    static void onPaceSample(int, short, void* arg);
    void armPaceSampling();
    void reap();
    bool isBuried(const Socket* socket) const;
    void fileConnection(Socket* socket, const timeval& creationTime);

    ClientManager* m_manager = nullptr;
    Poller* m_poller = nullptr;
    std::string m_name;
    std::map<int, Socket*> m_connections;
    std::set<evconnlistener*> m_listeners;
    std::set<bufferevent*> m_pendingConnects;
    std::vector<std::unique_ptr<Socket>> m_graveyard;
    event* m_reaper = nullptr;
    uint64_t m_slowOutputFloor = 0;
    timeval m_slowOutputWindow {0, 0};
    event* m_paceTimer = nullptr;
    int m_callbackDepth = 0;
};

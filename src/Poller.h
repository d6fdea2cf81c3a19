#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

struct event;
struct event_base;
struct bufferevent;
struct evconnlistener;
struct evdns_base;

class ClientBase;
class TCPBufferedSocket;
class UDPBufferedSocket;

// Matches libevent's event_callback_fn (evutil_socket_t is int on Linux).
using PollerCallback = void (*)(int socket, short what, void* arg);

// One libevent event base: one loop run by one thread, with timers, tasks posted from
// any thread, a bound UDP socket, TCP listeners and outgoing TCP connections. Socket
// callbacks go to the owning ClientBase and its connection objects.
//
// Everything but post(), exit() and inLoopThread() is for the loop's own thread.
class Poller
{
public:
    // Work to run once on a loop. With keep false the loop deletes the task after it ran;
    // with keep true the poster keeps ownership (and may post it again).
    class Task
    {
    public:
        virtual ~Task() = default;
        virtual void run() = 0;

        bool keep = false;
    };

    // Throws Exception when no event base can be made (out of descriptors): a start step
    // then fails as a whole instead of the library ending the process.
    Poller();
    virtual ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Runs the loop until no events are left, stop() or exit(). The library's result:
    // 0, 1 (no events were left) or -1.
    virtual int run();
    // Like run(), but an empty loop keeps waiting: only stop() or exit() end it. For a
    // loop that must outlive quiet times (the engine loop between its clients' events).
    int runUntilExit();
    // Ends the loop right after the callback that is running.
    virtual void stop();
    // Ends the loop after the delay, or after the current pass with none. Safe from any
    // thread; before run() it makes the next run() end after its first pass.
    virtual void exit(const timeval* delay = nullptr);

    // Event priorities after initPriorities(PriorityCount); a lower number runs first.
    // The local API's connections come ahead of everything else, bulk file data after
    // everything else, so that a full-speed transfer never keeps a reply waiting.
    static constexpr int PriorityCount = 5;
    static constexpr int PriorityControl = 1;
    static constexpr int PriorityDefault = 2;   // libevent's own default: listeners, hub, peers' commands
    static constexpr int PriorityBulk = 3;
    bool initPriorities(int count);

    // Timers run at priority 0. The caller keeps the event and frees it only with
    // removeTimer() (also from inside its own callback). None when adding fails.
    event* addTimer(const timeval& interval, PollerCallback callback, void* arg);
    event* addSingleShot(const timeval& delay, PollerCallback callback, void* arg);
    void removeTimer(event* timer);

    // The loop's cached time of the current pass (the wall clock outside the loop).
    timeval now();
    static timeval getTime();
    timeval getStartTime() const { return m_startTime; }

    // Runs the task once on this loop's thread, as soon as the loop gets to it. Safe from
    // any thread; wakes the loop once per batch of posts.
    void post(Task* task);

    // True on the thread inside run(), and on any thread while no thread runs the loop.
    bool inLoopThread() const;

    // Addresses and ports in host order.
    // A bound UDP socket read by this loop; its connection object comes from the client's
    // createUDPConnection() and is then client->getConnection(socket). -1 on failure
    // (also when the client makes no connection object).
    int bindUDP(uint32_t address, uint16_t port, ClientBase* client);
    // A listener whose accepted sockets become the client's connections; none on failure.
    // An accept error (out of descriptors) pauses the listener about a second; the loop
    // goes on.
    evconnlistener* listenTCP(uint32_t address, uint16_t port, ClientBase* client);
    static int getListenerSocket(evconnlistener* listener);
    void freeListener(evconnlistener* listener);
    // Starts an outgoing connection; the outcome reaches the client through
    // addConnection(), onConnectError() or onConnectTimeout(). An empty bindAddress binds
    // nothing. None (and no callback) when the attempt cannot start.
    bufferevent* connectTCP(uint32_t address, uint16_t port, const std::string& bindAddress,
                            ClientBase* client);
    // A dotted address connects at once; a name is looked up on this loop first (the
    // hosts file, then DNS), and one that does not resolve reaches the client as a
    // connect error.
    bufferevent* connectTCPByName(const std::string& host, uint16_t port, const std::string& bindAddress,
                                  ClientBase* client);
    // The DNS server of connectTCPByName ("ip:port") instead of the system's; before the
    // first look-up.
    void setNameServer(const std::string& server) { m_nameServer = server; }
    // How long an outgoing connection may take to connect (5 s).
    void setConnectTimeout(const timeval& timeout) { m_connectTimeout = timeout; }
    // Frees the connection's bufferevent, which closes its socket.
    void freeConnection(TCPBufferedSocket* socket);
    // Closes the bufferevent's socket at once and frees it. (A plain bufferevent_free
    // waits for pending deferred callbacks, which never run once the loop has ended.)
    static void freeBufferEvent(bufferevent* bev);
    // Frees the connection's read event and closes its socket.
    void freeUDPConnection(UDPBufferedSocket* socket);
    // Frees a resolver, its name servers' sockets taken off the loop before they close.
    static void freeResolver(evdns_base* dns);

    event_base* base() const { return m_base; }

private:
    friend struct PollerCallbacks;
    struct ListenerState;

    void runPostedTasks();
    event* addTimerEvent(const timeval& delay, short flags, PollerCallback callback, void* arg);
    // An accepted or connected socket becomes the client's connection, or is freed.
    void setupConnection(bufferevent* bev, ClientBase* client);
    // A non-blocking socket, bound when asked, in a bufferevent waiting to connect.
    bufferevent* newOutgoing(const std::string& bindAddress, ClientBase* client);
    // Made at the first look-up by name.
    evdns_base* resolver();

    event_base* m_base = nullptr;
    timeval m_startTime {};
    timeval m_connectTimeout {5, 0};
    evdns_base* m_dns = nullptr;
    std::string m_nameServer;

    std::mutex m_tasksMutex;
    std::vector<Task*> m_tasks;
    event* m_wake = nullptr;

    std::atomic<std::thread::id> m_loopThread {};
    std::map<evconnlistener*, std::unique_ptr<ListenerState>> m_listeners;
};

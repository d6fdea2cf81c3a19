#include "Poller.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/dns.h>
#include <event2/thread.h>
#include <event2/util.h>

#include "CallbackGuard.h"
#include "EventPtr.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "TCPBufferedSocket.h"
#include "UDPBufferedSocket.h"
#include "netcore/ClientBase.h"
#include "netcore/IpAddress.h"

namespace
{
// How long a listener rests after accept() failed (out of descriptors, usually).
const timeval ListenerPause {1, 0};
// Bytes one write system call may hand the kernel for a connection.
constexpr ssize_t MaxSingleWrite = 1024 * 1024;

// A new event base takes an epoll descriptor, a signal pipe and a wake-up descriptor, and
// its loop its first sockets right after.
constexpr int BaseDescriptors = 8;

// Whether that many descriptors are free now; the errno of the first that was not, else 0.
// libevent ends the whole process when the base finds no room for its signal pipe, so
// room is made sure of before it is asked.
int descriptorShortage()
{
    int taken[BaseDescriptors];
    int n = 0;
    int error = 0;
    for (; n < BaseDescriptors; ++n) {
        taken[n] = eventfd(0, EFD_CLOEXEC);
        if (taken[n] < 0) {
            error = errno;
            break;
        }
    }
    for (int i = 0; i < n; ++i)
        ::close(taken[i]);
    return error;
}

// Thread support must be on before the first event base exists, so that exit() and
// post() from other threads lock the base and wake its loop.
void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (evthread_use_pthreads() != 0)
            LOG_FATAL("evthread_use_pthreads fail");
        // bufferevents write with writev(), which has no MSG_NOSIGNAL: a write to a
        // closed peer must not kill the host process.
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

sockaddr_in makeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

// The user's callback and argument behind a timer event, so that a throwing callback
// is caught here instead of unwinding through libevent.
struct TimerData
{
    PollerCallback callback;
    void* arg;
};
} // namespace

struct Poller::ListenerState
{
    Poller* poller;
    ClientBase* client;
    evconnlistener* listener;
    EventPtr resume;
};

// The C callbacks libevent calls. Each is an entry from C: nothing may throw out of it.
struct PollerCallbacks
{
    static void onTimer(evutil_socket_t fd, short what, void* arg)
    {
        // The callback may free its own event (and with it this data): copy first.
        const TimerData data = *static_cast<TimerData*>(arg);
        try {
            data.callback(fd, what, data.arg);
        } catch (...) {
            LOG_ERROR("Exception in timer callback: " << currentExceptionText());
        }
    }

    static void onWake(evutil_socket_t, short, void* arg) { static_cast<Poller*>(arg)->runPostedTasks(); }

    static void onUdpRead(evutil_socket_t fd, short, void* arg)
    {
        auto* client = static_cast<ClientBase*>(arg);
        Socket* connection = client->getConnection(fd);
        if (!connection) {
            // Nobody reads this socket: take the datagram off so the event does not spin.
            char drop[UDPBufferedSocket::MaxDatagram];
            (void)::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
            return;
        }
        guarded(client, connection, "UDP read", [connection] { connection->onRead(); });
    }

    static void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg)
    {
        auto* state = static_cast<Poller::ListenerState*>(arg);
        bufferevent* bev = bufferevent_socket_new(state->poller->m_base, fd, BEV_OPT_CLOSE_ON_FREE);
        if (!bev) {
            LOG_DEBUG("bufferevent_socket_new fail");
            ::close(fd);
            return;
        }
        state->poller->setupConnection(bev, state->client);
    }

    static void onListenerError(evconnlistener* listener, void* arg)
    {
        auto* state = static_cast<Poller::ListenerState*>(arg);
        const int error = EVUTIL_SOCKET_ERROR();
        LOG_ERROR("Got an error " << error << " (" << evutil_socket_error_to_string(error)
                                  << ") on the listener. Pausing it for a second.");
        // Out of descriptors the pending connection stays queued and the listener would
        // fire again at once: rest, then try again. The loop goes on for everyone else.
        evconnlistener_disable(listener);
        if (!state->resume) {
            state->resume.reset(event_new(state->poller->m_base, -1, 0, onListenerResume, state));
            if (!state->resume) {
                evconnlistener_enable(listener);
                return;
            }
            event_priority_set(state->resume.get(), 0);
        }
        event_add(state->resume.get(), &ListenerPause);
    }

    static void onListenerResume(evutil_socket_t, short, void* arg)
    {
        auto* state = static_cast<Poller::ListenerState*>(arg);
        evconnlistener_enable(state->listener);
    }

    static void onConnectEvent(bufferevent* bev, short what, void* arg)
    {
        auto* client = static_cast<ClientBase*>(arg);
        client->forgetPendingConnect(bev);
        if (what & BEV_EVENT_CONNECTED) {
            client->getPoller()->setupConnection(bev, client);
            return;
        }
        if (bufferevent_socket_get_dns_error(bev) != 0)
            LOG_DEBUG("GetHostByName fail");
        try {
            if ((what & BEV_EVENT_TIMEOUT) && !(what & BEV_EVENT_ERROR))
                client->onConnectTimeout(bev);
            else
                client->onConnectError(bev);
        } catch (...) {
            LOG_ERROR("Exception in connect failure of " << client->name() << ": " << currentExceptionText());
        }
        Poller::freeBufferEvent(bev);
    }

    static void onRead(bufferevent* bev, void* arg)
    {
        withConnection(bev, arg, "read", [](ClientBase&, TCPBufferedSocket* connection) { connection->onRead(); });
    }

    static void onWrite(bufferevent* bev, void* arg)
    {
        withConnection(bev, arg, "write",
                       [](ClientBase& client, TCPBufferedSocket* connection) { client.handleWritable(connection); });
    }

    static void onEvent(bufferevent* bev, short what, void* arg)
    {
        if ((what & BEV_EVENT_TIMEOUT) && !(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) {
            const bool writing = (what & BEV_EVENT_WRITING) != 0;
            withConnection(bev, arg, "idle", [writing](ClientBase& client, TCPBufferedSocket* connection) {
                client.handleIdle(connection, writing);
            });
            return;
        }
        if (!(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)))
            return;
        // Read before anything else can change errno.
        const std::string reason = (what & BEV_EVENT_ERROR)
                                       ? std::string("Error: ") + evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR())
                                       : std::string("Closed by peer");
        withConnection(bev, arg, "disconnect", [&reason](ClientBase& client, TCPBufferedSocket* connection) {
            client.disconnect(connection, reason);
        });
    }

private:
    // Runs `action` inside the client's callback scope; an exception drops the
    // connection instead of unwinding through libevent.
    template <typename Action>
    static void guarded(ClientBase* client, Socket* connection, const char* where, Action action)
    {
        ClientBase::CallbackScope scope(client);
        try {
            action();
        } catch (...) {
            client->dropAfterException(connection, where);
        }
    }

    // The same for the client's stream connection of bev, when it still has one.
    template <typename Action>
    static void withConnection(bufferevent* bev, void* arg, const char* where, Action action)
    {
        auto* client = static_cast<ClientBase*>(arg);
        TCPBufferedSocket* connection = client->getTCPConnection(bev);
        if (!connection)
            return;
        guarded(client, connection, where, [&] { action(*client, connection); });
    }
};

Poller::Poller()
{
    initLibraryOnce();
    if (const int error = descriptorShortage())
        throw Exception("Event loop cannot be made: " + systemErrorText(error));
    m_base = event_base_new();
    if (!m_base)
        throw Exception("Event loop cannot be made");
    m_startTime = getTime();
    m_wake = event_new(m_base, -1, 0, PollerCallbacks::onWake, this);
    ASSERT(m_wake);
    event_priority_set(m_wake, 0);
}

Poller::~Poller()
{
    while (!m_listeners.empty()) {
        evconnlistener* listener = m_listeners.begin()->first;
        LOG_DEBUG("Listener still open when its loop ends");
        freeListener(listener);
    }
    for (Task* task : m_tasks) {
        if (!task->keep)
            delete task;
    }
    // The clients freed their connections, and with them their look-ups, before.
    freeResolver(m_dns);
    event_free(m_wake);
    event_base_free(m_base);
}

int Poller::run()
{
    m_loopThread.store(std::this_thread::get_id());
    const int result = event_base_dispatch(m_base);
    m_loopThread.store(std::thread::id());
    return result;
}

int Poller::runUntilExit()
{
    m_loopThread.store(std::this_thread::get_id());
    const int result = event_base_loop(m_base, EVLOOP_NO_EXIT_ON_EMPTY);
    m_loopThread.store(std::thread::id());
    return result;
}

void Poller::stop()
{
    event_base_loopbreak(m_base);
}

void Poller::exit(const timeval* delay)
{
    event_base_loopexit(m_base, delay);
}

bool Poller::initPriorities(int count)
{
    if (event_base_priority_init(m_base, count) != 0)
        return false;
    event_priority_set(m_wake, 0);
    return true;
}

event* Poller::addTimerEvent(const timeval& delay, short flags, PollerCallback callback, void* arg)
{
    auto* data = new TimerData {callback, arg};
    event* timer = event_new(m_base, -1, flags, PollerCallbacks::onTimer, data);
    if (!timer) {
        delete data;
        return nullptr;
    }
    // Priority before adding: libevent refuses to change it once the event is active.
    event_priority_set(timer, 0);
    if (event_add(timer, &delay) != 0) {
        event_free(timer);
        delete data;
        return nullptr;
    }
    return timer;
}

event* Poller::addTimer(const timeval& interval, PollerCallback callback, void* arg)
{
    return addTimerEvent(interval, EV_PERSIST, callback, arg);
}

event* Poller::addSingleShot(const timeval& delay, PollerCallback callback, void* arg)
{
    return addTimerEvent(delay, 0, callback, arg);
}

void Poller::removeTimer(event* timer)
{
    if (!timer)
        return;
    TimerData* data = nullptr;
    if (event_get_callback(timer) == PollerCallbacks::onTimer)
        data = static_cast<TimerData*>(event_get_callback_arg(timer));
    event_free(timer);
    delete data;
}

timeval Poller::now()
{
    timeval tv {};
    event_base_gettimeofday_cached(m_base, &tv);
    return tv;
}

timeval Poller::getTime()
{
    timeval tv {};
    gettimeofday(&tv, nullptr);
    return tv;
}

void Poller::post(Task* task)
{
    if (!task)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        wake = m_tasks.empty();
        m_tasks.push_back(task);
    }
    // One wake per batch: a non-empty queue already has a wake on its way.
    if (wake)
        event_active(m_wake, EV_TIMEOUT, 0);
}

void Poller::runPostedTasks()
{
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        tasks.swap(m_tasks);
    }
    for (Task* task : tasks) {
        // Read before run(): a kept task may be deleted by its owner once it has run.
        const bool keep = task->keep;
        try {
            task->run();
        } catch (...) {
            LOG_ERROR("Exception in posted task: " << currentExceptionText());
        }
        if (!keep)
            delete task;
    }
}

bool Poller::inLoopThread() const
{
    const std::thread::id loop = m_loopThread.load();
    return loop == std::thread::id() || loop == std::this_thread::get_id();
}

int Poller::bindUDP(uint32_t address, uint16_t port, ClientBase* client)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_DEBUG("UDP socket create fail: " << std::strerror(errno));
        return -1;
    }
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        LOG_DEBUG("UDP bind fail: " << std::strerror(errno));
        ::close(fd);
        return -1;
    }
    event* readEvent = event_new(m_base, fd, EV_READ | EV_PERSIST, PollerCallbacks::onUdpRead, client);
    if (!readEvent) {
        ::close(fd);
        return -1;
    }
    // A socket nobody reads would only hold the port: refuse it when no object takes it.
    if (!client->addUDPConnection(readEvent)) {
        LOG_DEBUG("UDP socket refused by " << client->name());
        event_free(readEvent);
        ::close(fd);
        return -1;
    }
    if (event_add(readEvent, nullptr) != 0) {
        LOG_DEBUG("UDP event_add fail");
        client->closeUDPConnection(client->getConnection(fd));
        return -1;
    }
    return fd;
}

evconnlistener* Poller::listenTCP(uint32_t address, uint16_t port, ClientBase* client)
{
    const sockaddr_in sa = makeAddress(address, port);
    auto state = std::make_unique<ListenerState>();
    state->poller = this;
    state->client = client;
    evconnlistener* listener =
        evconnlistener_new_bind(m_base, PollerCallbacks::onAccept, state.get(),
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (!listener) {
        LOG_DEBUG("Listen on " << IpAddress(address, port).toString(true) << " fail: " << std::strerror(errno));
        return nullptr;
    }
    evconnlistener_set_error_cb(listener, PollerCallbacks::onListenerError);
    state->listener = listener;
    m_listeners[listener] = std::move(state);
    client->addListener(listener);
    return listener;
}

int Poller::getListenerSocket(evconnlistener* listener)
{
    return listener ? evconnlistener_get_fd(listener) : -1;
}

void Poller::freeListener(evconnlistener* listener)
{
    if (!listener)
        return;
    auto it = m_listeners.find(listener);
    if (it != m_listeners.end()) {
        it->second->client->forgetListener(listener);
        m_listeners.erase(it);
    }
    evconnlistener_free(listener);
}

void Poller::setupConnection(bufferevent* bev, ClientBase* client)
{
    Socket* connection = nullptr;
    try {
        connection = client->addConnection(bev);
    } catch (...) {
        LOG_ERROR("Exception creating a connection of " << client->name() << ": " << currentExceptionText());
    }
    if (!connection) {
        freeBufferEvent(bev);
        return;
    }
    bufferevent_set_timeouts(bev, nullptr, nullptr);
    if (auto* tcp = dynamic_cast<TCPBufferedSocket*>(connection))
        tcp->armIdleTimeout();
    // Commands are small and answered at once: a request or a head must not wait for the
    // peer's delayed acknowledgement (Nagle).
    const int on = 1;
    setsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // libevent's 16 KiB per read and write cost one system call each on bulk transfers.
    bufferevent_set_max_single_read(bev, TCPBufferedSocket::ReadBlock);
    bufferevent_set_max_single_write(bev, MaxSingleWrite);
    bufferevent_setcb(bev, PollerCallbacks::onRead, PollerCallbacks::onWrite, PollerCallbacks::onEvent, client);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    ClientBase::CallbackScope scope(client);
    try {
        connection->onConnected();
    } catch (...) {
        client->dropAfterException(connection, "connected");
    }
}

bufferevent* Poller::newOutgoing(const std::string& bindAddress, ClientBase* client)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_DEBUG("Socket create fail");
        return nullptr;
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        ::close(fd);
        LOG_DEBUG("evutil_make_socket_nonblocking fail");
        return nullptr;
    }
    bufferevent* bev = bufferevent_socket_new(m_base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!bev) {
        ::close(fd);
        LOG_DEBUG("bufferevent_socket_new fail");
        return nullptr;
    }
    bufferevent_setcb(bev, nullptr, nullptr, PollerCallbacks::onConnectEvent, client);
    bufferevent_set_timeouts(bev, &m_connectTimeout, &m_connectTimeout);
    if (!bindAddress.empty()) {
        const IpAddress local(bindAddress, 0);
        const sockaddr_in sa = makeAddress(local.address, 0);
        if (!local.isValid() || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            std::perror("bind");
            bufferevent_free(bev);
            LOG_DEBUG("bind fail");
            return nullptr;
        }
    }
    return bev;
}

bufferevent* Poller::connectTCP(uint32_t address, uint16_t port, const std::string& bindAddress, ClientBase* client)
{
    bufferevent* bev = newOutgoing(bindAddress, client);
    if (!bev)
        return nullptr;
    sockaddr_in sa = makeAddress(address, port);
    if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        bufferevent_free(bev);
        LOG_DEBUG("bufferevent_socket_connect fail");
        return nullptr;
    }
    client->addPendingConnect(bev);
    return bev;
}

bufferevent* Poller::connectTCPByName(const std::string& host, uint16_t port, const std::string& bindAddress,
                                      ClientBase* client)
{
    const IpAddress numeric(host, port);
    if (numeric.isValid())
        return connectTCP(numeric.address, port, bindAddress, client);
    evdns_base* dns = resolver();
    if (!dns) {
        LOG_DEBUG("GetHostByName fail");
        return nullptr;
    }
    bufferevent* bev = newOutgoing(bindAddress, client);
    if (!bev)
        return nullptr;
    // The name is looked up on the loop; the connect follows, and a name that does not
    // resolve is reported as a connect error.
    if (bufferevent_socket_connect_hostname(bev, dns, AF_INET, host.c_str(), port) != 0) {
        bufferevent_free(bev);
        LOG_DEBUG("GetHostByName fail");
        return nullptr;
    }
    client->addPendingConnect(bev);
    return bev;
}

evdns_base* Poller::resolver()
{
    if (m_dns)
        return m_dns;
    if (m_nameServer.empty()) {
        m_dns = evdns_base_new(m_base, EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    } else {
        m_dns = evdns_base_new(m_base, EVDNS_BASE_DISABLE_WHEN_INACTIVE);
        if (m_dns && (evdns_base_load_hosts(m_dns, nullptr) != 0
                      || evdns_base_nameserver_ip_add(m_dns, m_nameServer.c_str()) != 0)) {
            freeResolver(m_dns);
            m_dns = nullptr;
        }
    }
    if (m_dns) {
        // The system resolver's own bounds: 5 s per try, two tries.
        evdns_base_set_option(m_dns, "timeout:", "5");
        evdns_base_set_option(m_dns, "attempts:", "2");
    }
    return m_dns;
}

void Poller::freeBufferEvent(bufferevent* bev)
{
    if (!bev)
        return;
    const evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd >= 0) {
        bufferevent_setfd(bev, -1);
        evutil_closesocket(fd);
    }
    bufferevent_free(bev);
}

void Poller::freeResolver(evdns_base* dns)
{
    if (!dns)
        return;
    // evdns_base_free closes each name server's socket before it deletes the socket's
    // event, so the epoll_ctl that follows acts on a number another thread may already
    // have been given (a connection of the analytics thread, say). Clearing the name
    // servers first deletes each event before its socket closes.
    evdns_base_clear_nameservers_and_suspend(dns);
    evdns_base_free(dns, 0);
}

void Poller::freeConnection(TCPBufferedSocket* socket)
{
    if (socket && socket->getBufferEvent()) {
        freeBufferEvent(socket->getBufferEvent());
        socket->releaseBufferEvent();
    }
}

void Poller::freeUDPConnection(UDPBufferedSocket* socket)
{
    if (socket && socket->getReadEvent()) {
        const int fd = event_get_fd(socket->getReadEvent());
        event_free(socket->getReadEvent());
        ::close(fd);
        socket->releaseReadEvent();
    }
}

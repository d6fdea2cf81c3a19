#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <type_traits>

#include <sys/time.h>

#include "CHash.h"
#include "IParser.h"
#include "SpeedMeter.h"
#include "netcore/IpAddress.h"

struct event;
class ClientBase;
class ClientManager;
class Poller;

// What every connection shares: a handler table from command name to operation, rate
// meters and byte totals, the socket handle, its local address and one pending time-out.
// A connection is created, registered and freed by its client (ClientBase) and lives on
// the client's loop.
class Socket
{
public:
    using Handler = std::function<void(IParser::ParsedCommandBase*)>;

    explicit Socket(int socket);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // An outgoing connection was established or an incoming one accepted.
    virtual void onConnected() {}
    virtual void onRead() = 0;
    // The output buffer has drained; the bytes sent.
    virtual uint64_t onWrite() { return 0; }
    virtual void onTimeout() = 0;
    virtual int read(char* buffer, int length) = 0;
    virtual int write(const char* data, int length) = 0;
    // Commands that have no entry of their own, and the "CommandBase" entry.
    virtual void onCommand(IParser::ParsedCommandBase*) {}

    // read()/write() that also feed the meters and totals at the wall-clock time.
    int receive(char* buffer, int length);
    int send(const char* data, int length);

    // One pending time-out: a second call replaces the first.
    void setTimeout(const timeval& delay);
    void setTimeout(time_t seconds);
    void cancelTimeout();
    bool hasTimeout() const { return m_timeout != nullptr; }

    // Set by the client when it registers the connection.
    void attach(ClientBase* client, ClientManager* manager, Poller* poller, const timeval& creationTime);
    ClientBase* getClient() const { return m_client; }
    ClientManager* getManager() const { return m_manager; }
    Poller* getPoller() const { return m_poller; }
    const timeval& getCreationTime() const { return m_creationTime; }

    int getSocket() const { return m_socket; }
    // All bits set in address and port when the socket had no local name.
    const IpAddress& getLocalAddress() const { return m_localAddress; }
    uint64_t getReceivedTotal() const { return m_received; }
    uint64_t getSentTotal() const { return m_sent; }
    const SpeedMeter& getReceiveMeter() const { return m_receiveMeter; }
    const SpeedMeter& getSendMeter() const { return m_sendMeter; }

protected:
    // Handler registration in derived constructors: setHandler("SR", &UDPConnection::onSR).
    // The operation may take the parser's own record type (derived from
    // ParsedCommandBase); the parser must give that type under that name. A registered
    // empty handler makes the command a no-op.
    void setHandler(const char* name, Handler handler);
    template <class C, class Command>
    void setHandler(const char* name, void (C::*operation)(Command*))
    {
        static_assert(std::is_base_of_v<IParser::ParsedCommandBase, Command>, "handlers take parsed commands");
        setHandler(name, [this, operation](IParser::ParsedCommandBase* c) {
            (static_cast<C*>(this)->*operation)(static_cast<Command*>(c));
        });
    }
    // Calls the handler registered under the command's name, or onCommand().
    void dispatch(IParser::ParsedCommandBase* command);

    // The parser of connections that set none: one command per read.
    static IParser& defaultParser();

    // Feed the meters and totals for bytes a subclass moved without read() or write().
    void countReceived(int n);
    void countSent(int64_t n);

    // For the subclasses' close paths (the socket handle is gone once freed).
    void forgetSocket() { m_socket = -1; }

private:
    static void onTimeoutEvent(int, short, void* arg);

    CHash<Handler> m_handlers;
    ClientManager* m_manager = nullptr;
    ClientBase* m_client = nullptr;
    Poller* m_poller = nullptr;
    timeval m_creationTime {};
    SpeedMeter m_receiveMeter;
    uint64_t m_received = 0;
    int m_socket;
    IpAddress m_localAddress;
    SpeedMeter m_sendMeter;
    event* m_timeout = nullptr;
    uint64_t m_sent = 0;
};

#pragma once

// Loopback helpers for the connection-layer tests: a '|'-framed parser, a recording
// connection and client, raw peer sockets, descriptor counting and loop pumping.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/listener.h>

#include "IParser.h"
#include "LoopbackSocket.h"
#include "OpenFds.h"
#include "Poller.h"
#include "TCPBufferedSocket.h"
#include "UDPBufferedSocket.h"
#include "WaitFor.h"
#include "netcore/ClientBase.h"

namespace nettest
{
constexpr uint32_t Loopback = 0x7F000001;

// "$Name args|" or "Name|": one command per '|'; the name is the first word without '$'.
class PipeParser : public IParser
{
public:
    PipeParser() : IParser("PipeParser") {}
    ParsedCommandBase* parse(const char* data, uint32_t length) override
    {
        const void* bar = std::memchr(data, '|', length);
        if (!bar)
            throw IParser::Exception(IParser::NotWholeCommand);
        auto* command = new ParsedCommandBase();
        command->data = data;
        command->consumed = static_cast<uint32_t>(static_cast<const char*>(bar) - data) + 1;
        std::string text(data, command->consumed - 1);
        if (!text.empty() && text[0] == '$')
            text.erase(0, 1);
        command->name = text.substr(0, text.find(' '));
        return command;
    }
};

// Reports a fixed consumed count, to check how the read loops treat broken parsers.
class FixedParser : public IParser
{
public:
    explicit FixedParser(uint32_t consumed) : m_consumed(consumed) {}
    ParsedCommandBase* parse(const char* data, uint32_t) override
    {
        auto* command = new ParsedCommandBase();
        command->data = data;
        command->consumed = m_consumed;
        command->name = "X";
        return command;
    }

private:
    uint32_t m_consumed;
};

struct Received
{
    std::string name;
    std::string text;
    int notification;   // which onRead() call dispatched it
};

// Everything a test connection saw; outlives the connection object.
struct Record
{
    std::vector<Received> commands;
    int reads = 0;
    int timeouts = 0;
    int connected = 0;
    bool destroyed = false;
};

class TestConnection : public TCPBufferedSocket
{
public:
    TestConnection(bufferevent* bev, Record& record, IParser* parser)
        : TCPBufferedSocket(bev), m_record(record)
    {
        setParser(parser);
    }
    ~TestConnection() override { m_record.destroyed = true; }

    void onConnected() override { ++m_record.connected; }
    void onRead() override
    {
        ++m_record.reads;
        TCPBufferedSocket::onRead();
    }
    void onTimeout() override { ++m_record.timeouts; }
    void onCommand(IParser::ParsedCommandBase* command) override
    {
        m_record.commands.push_back({command->name, std::string(command->data, command->consumed), m_record.reads});
        auto it = actions.find(command->name);
        if (it != actions.end())
            it->second(*this);
    }
    using TCPBufferedSocket::setHandler;
    void onMember(IParser::ParsedCommandBase* command) { members.emplace_back(command->data, command->consumed); }

    std::vector<std::string> members;

    // Run after a command of that name was recorded.
    std::map<std::string, std::function<void(TestConnection&)>> actions;

private:
    Record& m_record;
};

// A client whose connections are TestConnections (unless refused), recording closes.
class TestClient : public ClientBase
{
public:
    explicit TestClient(std::string name = "TestClient") : ClientBase(std::move(name)) {}
    // The connections write into records: free them while the records exist.
    ~TestClient() override { closeAll(); }

    void start() override { ++starts; }
    void stop() override { ++stops; }

    Socket* createConnection(bufferevent* bev) override
    {
        if (refuse)
            return nullptr;
        records.emplace_back(std::make_unique<Record>());
        auto* connection = new TestConnection(bev, *records.back(), parser);
        if (onCreate)
            onCreate(*connection);
        last = connection;
        return connection;
    }
    void onConnectError(bufferevent*) override { ++connectErrors; }
    void onConnectTimeout(bufferevent*) override { ++connectTimeouts; }
    void closeConnection(Socket* socket) override
    {
        auto* tcp = dynamic_cast<TCPBufferedSocket*>(socket);
        closeReasons.push_back(tcp ? tcp->getCloseReason() : std::string("?"));
        if (socket == last)
            last = nullptr;
        ClientBase::closeConnection(socket);
    }

    using ClientBase::eraseConnection;

    bool refuse = false;
    IParser* parser = nullptr;
    std::function<void(TestConnection&)> onCreate;
    std::vector<std::unique_ptr<Record>> records;
    TestConnection* last = nullptr;
    std::vector<std::string> closeReasons;
    int starts = 0;
    int stops = 0;
    int connectErrors = 0;
    int connectTimeouts = 0;
};

using ::openFdCount;

// One non-blocking pass of the loop, then a breath so polling does not spin hot.
inline void pump(Poller& poller)
{
    event_base_loop(poller.base(), EVLOOP_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline bool pumpUntil(Poller& poller, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = HangDeadline)
{
    return waitFor(done, deadline, [&] { pump(poller); });
}

using ::localPort;
using ::loopback;

// A blocking TCP peer connected to 127.0.0.1:port; reads are non-blocking.
class Peer
{
public:
    explicit Peer(uint16_t port)
    {
        m_fd = connectLoopback(port);
        if (m_fd < 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~Peer() { closeNow(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("peer send failed");
            sent += static_cast<size_t>(n);
        }
    }
    // Takes what has arrived; false once the other side closed (after the data).
    bool drain()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                eof = true;
            return !eof;
        }
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

    std::string received;
    bool eof = false;

private:
    int m_fd = -1;
};

inline uint16_t listenerPort(evconnlistener* listener)
{
    return localPort(Poller::getListenerSocket(listener));
}
} // namespace nettest

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <sys/time.h>

#include "clients/dc/FileListSends.h"
#include "netcore/ClientBase.h"
#include "netcore/ConnectBudget.h"
#include "netcore/IpAddress.h"

class DCConnection;
class DCPeerMediator;

// The client of the peer connections, "DCClient" in ClientManager. It listens for
// incoming peers unless the connection mode is passive, makes the connections the hub
// session asks for, and gives every closed connection back to the download side first.
// Engine loop only.
class DCClient : public ClientBase
{
public:
    // What getPort() reports without a listener.
    static constexpr uint16_t NoPort = 65535;
    // Peer connections, incoming and outgoing (also limited to a quarter of the
    // descriptors, so the local API and the files always find one). A new one takes the
    // place of the connection idle longest; those moving data are never dropped so, nor,
    // for FirstRequestWait, one of ours still waiting for the peer's first request.
    static constexpr size_t MaxConnections = 256;
    static constexpr timeval FirstRequestWait {10, 0};
    // Outgoing connections still connecting; the connects asked for beyond them wait in
    // a queue of this many more, each for as long as a peer waits for us.
    static constexpr size_t MaxPendingConnects = 32;
    static constexpr size_t MaxQueuedConnects = 256;
    static constexpr time_t QueuedConnectLifetime = 60;
    // Connections with one remote nick.
    static constexpr size_t MaxConnectionsPerNick = 3;
    // Connections with one address, either way, also those being made: a crowd from one
    // address, or a hub user who names one, holds at most these. A few users may share
    // an address behind one router.
    static constexpr size_t MaxConnectionsPerAddress = 8;
    // Connects to one address: at most these at once (connecting or waiting to), and at
    // most these a minute.
    static constexpr size_t MaxConnectsInFlightPerAddress = 2;
    static constexpr size_t MaxConnectsPerAddressPerMinute = 8;
    // Connects the hub's requests may start in any minute, whatever the addresses: a
    // flood naming a new address each time makes us no reflector. A hundred peers that
    // ask at once are all reached.
    static constexpr size_t MaxConnectsPerMinute = 120;
    // Beyond those, connects the user's own transfers need. A peer that we asked to
    // connect to us ($RevConnectToMe, passive) answers with a $ConnectToMe that names no
    // sender, like a flood's: each request lets the next few $ConnectToMe within
    // ExpectedConnectWait through, until one of them meets the nick; one that meets no
    // peer gives its place back. An address where a
    // connect of ours met a peer within KnownPeerMemory gets through too. A flood spends
    // of these only what comes in those moments, and all connects together stay within
    // MaxConnectsPerMinute + MaxExpectedConnectsPerMinute in any minute.
    static constexpr size_t MaxExpectedConnectsPerMinute = 80;
    static constexpr size_t ConnectsPerExpectation = 4;
    static constexpr std::chrono::seconds ExpectedConnectWait {10};
    static constexpr size_t MaxExpectations = 64;
    static constexpr std::chrono::minutes KnownPeerMemory {10};
    static constexpr size_t MaxKnownPeers = 1024;
    // While no connection can make room for a newcomer, this many more may still come in
    // and say who they are: a source of ours among them stays in place of the youngest
    // peer that is no source (a crowd not yet judged slow holds no place against our own
    // downloads), any other leaves at once.
    static constexpr size_t MaxConnectionsOnTrial = 8;
    // A connection whose queued output the peer takes at less than this (a 64 kbit/s
    // line) over the window is idle when room is needed: far below any real link.
    static constexpr uint64_t SlowOutputFloor = 8 * 1024;
    static constexpr timeval SlowOutputWindow {20, 0};

    DCClient();
    ~DCClient() override;

    // Listens on TCPPort unless ConnectionMode is "passive"; a failure makes the hub
    // session passive.
    void start() override;
    // Queued connects are forgotten.
    void stop() override { m_connectQueue.clear(); }
    Socket* createConnection(bufferevent* bev) override;
    void closeConnection(Socket* socket) override;
    void onConnectError(bufferevent* bev) override;
    void onConnectTimeout(bufferevent* bev) override;

    // Listens on BindAddress and the port, or any free port when that one is taken; the
    // new listener replaces the old one. False when not even a free port opens.
    bool listen(uint16_t port);
    // The listener's local port; NoPort without one.
    uint16_t getPort() const;

    // A connection to a peer that waits for us ($ConnectToMe): started now, or queued
    // while MaxPendingConnects are connecting and started as they finish. False, with
    // nothing started or queued, when the queue is full too, when the address has its
    // share of connections or connects, or when all addresses together had theirs.
    bool connectToPeer(const IpAddress& address);
    // We asked `nick` to connect to us: its $ConnectToMe is due (see MaxExpectedConnectsPerMinute).
    void expectConnect(const std::string& nick);
    // A connection that now knows its peer's nick asks whether it may stay: beyond the
    // limit only a source of ours may (MaxConnectionsOnTrial). False: it must close.
    bool admitPeer(DCConnection& connection);
    size_t queuedConnectCount() const { return m_connectQueue.size(); }
    size_t connectionLimit() const;
    // Open connections whose remote nick is `nick`.
    size_t countNick(const std::string& nick) const;
    // Connections with the address (IPv4, any port), and connects to it under way.
    size_t countAddress(uint32_t address) const;
    size_t countConnectsInFlight(uint32_t address) const;
    // The bound on the file lists that all connections send together.
    FileListSends& fileListSends() { return m_listSends; }

    // Tests hand the connections a fake of the rest of the engine (none: the engine's).
    void setMediator(DCPeerMediator* mediator);
    // How long a peer has to answer a chunk request (3 s).
    void setRequestTimeout(const timeval& timeout) { m_requestTimeout = timeout; }
    // How long chunk data may stop coming before its source is dropped (30 s).
    void setDataTimeout(const timeval& timeout) { m_dataTimeout = timeout; }
    // How long a peer has for the handshake (30 s), and how long a connection may be idle
    // or its output stalled (120 s).
    void setHandshakeTimeout(const timeval& timeout) { m_handshakeTimeout = timeout; }
    void setIdleTimeout(const timeval& timeout) { m_idleTimeout = timeout; }
    // Over how long a slow connection is measured (SlowOutputWindow).
    void setSlowOutputWindow(const timeval& window) { setSlowOutput(SlowOutputFloor, window); }

private:
    struct QueuedConnect
    {
        IpAddress address;
        timeval queued;
        uint64_t expectation;   // whose allowance it took (0: none)
    };
    struct Outgoing
    {
        uint32_t address;
        uint64_t expectation;
    };
    struct Expectation
    {
        uint64_t id;
        std::string nick;
        ConnectClock::time_point until;
        size_t left = ConnectsPerExpectation;
        bool met = false;
    };
    // Why a connect to the address may not start now (null: it may); `reserved`: it may
    // only from the connects kept for our own transfers.
    const char* refuseConnect(const IpAddress& address, ConnectClock::time_point now, bool& reserved);
    bool isKnownPeer(uint32_t address, ConnectClock::time_point now);
    // The oldest expectation still open with connects left; none: null.
    Expectation* openExpectation(ConnectClock::time_point now);
    // A connect on the expectation's allowance met no peer: the place is its again.
    void giveBack(uint64_t expectation);
    // What makeRoomFor() keeps: our own new connections, for FirstRequestWait.
    ConnectionTest youngOutgoing() const;
    bool startConnect(const IpAddress& address, uint64_t expectation);
    // Room for a new connection with `address`: its own oldest one that carries no file
    // and waits for no answer of ours makes room when the address has its share, the
    // oldest idle or slow one of all when the client is full. `outgoing`: ours, which the
    // address's share already allowed.
    bool makeRoomFor(uint32_t address, bool outgoing);
    // On the next loop turn: there may be room for queued connects.
    void scheduleQueuedConnects();
    static void onQueuedConnects(int, short, void* arg);
    void startQueuedConnects();

    evconnlistener* m_listener = nullptr;
    std::deque<QueuedConnect> m_connectQueue;
    // Our connects still connecting, with the address: what connects is an outgoing
    // connection.
    std::map<bufferevent*, Outgoing> m_outgoing;
    ConnectBudget m_connectBudget {MaxConnectsPerAddressPerMinute, std::chrono::minutes(1), 4096};
    ConnectRate m_allConnects {MaxConnectsPerMinute, std::chrono::minutes(1)};
    ConnectRate m_expectedConnects {MaxExpectedConnectsPerMinute, std::chrono::minutes(1)};
    std::deque<Expectation> m_expectations;
    uint64_t m_lastExpectation = 0;
    // Connections made on an expectation's allowance that have not said who they are.
    std::map<const Socket*, uint64_t> m_onExpectation;
    // Addresses where a connect of ours met a peer, and when.
    std::map<uint32_t, ConnectClock::time_point> m_knownPeers;
    event* m_queueTimer = nullptr;
    std::unique_ptr<DCPeerMediator> m_engineMediator;
    DCPeerMediator* m_mediator;
    timeval m_requestTimeout {3, 0};
    timeval m_dataTimeout {30, 0};
    timeval m_handshakeTimeout {30, 0};
    timeval m_idleTimeout {120, 0};
    FileListSends m_listSends;
};

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <sys/time.h>

#include "clients/hub/FairAnswers.h"
#include "clients/hub/NickKeeper.h"
#include "clients/upnp/UPnPWorker.h"
#include "netcore/ClientBase.h"

struct evdns_base;
struct evdns_getaddrinfo_request;
struct addrinfo;
class HubConnection;

// The engine's one hub session: keeps a connection to the hub of the settings HubHost
// and HubPort open (reconnecting after every loss), decides the connection mode, and
// lets the rest of the engine send commands to the hub and ask peers to connect.
// Registered in ClientManager as "HubClient". Engine loop only.
class HubClient : public ClientBase
{
public:
    // Connection mode, shared with searches, downloads and the local API.
    static constexpr int32_t Passive = 0;
    static constexpr int32_t Active = 1;
    static constexpr int32_t Detecting = 2;
    // Answers to one nick's $RevConnectToMe a minute, and to all nicks' in any minute:
    // a hub that passes on whatever its users send must not get us kicked for flooding.
    static constexpr size_t MaxAnswersPerNickPerMinute = 4;
    static constexpr size_t MaxAnswersPerMinute = 60;
    // Nicks whose requests wait for an answer, or that had one within the minute.
    static constexpr size_t MaxAnsweredNicks = 4096;

    // The session's delays. The defaults are the protocol's; tests shorten them.
    struct Timing
    {
        timeval firstMyINFO {0, 500000};    // $MyINFO tick after $Hello, until the first one went out
        timeval myINFOInterval {30, 0};     // once logged in: a tick that sends a changed $MyINFO
        // Least time between two $MyINFOs. Hubs count them: PtokaX by default drops a user
        // who sends more than 30 in 900 s, counted in whole seconds of its own clock, so
        // a little more than 900 / 30 s.
        timeval myINFOSpacing {32, 0};
        timeval afterConnectError {1, 0};
        timeval afterConnectTimeout {5, 0};
        timeval afterLookupFailure {5, 0};  // the host name did not resolve
        timeval afterClose {5, 0};          // the hub connection was lost
        timeval afterForceMove {1, 0};
        timeval lookupTimeout {3, 0};       // per attempt of the asynchronous name lookup
        // A bare "|" goes to the hub when nothing else went in a whole tick of this, as
        // mature clients keep the link: a relay that forgot the link (a home router, a
        // carrier NAT) answers it with a reset, or drops it, which linkTimeout catches.
        timeval keepAlive {60, 0};
        // How long bytes we sent, or the kernel's keep-alive probes of an idle link, may
        // go unanswered before the link counts as dead (whole seconds).
        timeval linkTimeout {60, 0};
        // After our first $MyINFO the hub adds us a turn later, and drops a search or a
        // connection request that comes before. It shows it by relaying our $MyINFO or
        // $Hello, or by telling our address; a hub that does none of these is taken to
        // have added us after this.
        timeval admissionWait {5, 0};
        int64_t passivePeerMemory = 600;    // seconds a peer's $RevConnectToMe marks it passive
        // The span the answers to $RevConnectToMe are counted in (MaxAnswersPerMinute), and
        // how long a request not repeated waits for its turn.
        timeval answerSpan {60, 0};
        timeval answerWait {120, 0};
        // The hub refused the user's nick: the pause before it is tried again, and the
        // first step of the back-off below. A ghost of our own session goes once the hub
        // writes to it, which takes a login.
        timeval afterNickRefused {10, 0};
        // From a stand-in session back to the user's nick, once the hub no longer lists it.
        timeval afterNickFree {1, 0};
        // A stand-in session tries the user's nick again after this, in case the hub
        // never says that it left.
        timeval standInRetry {600, 0};
        // A hub that refuses the stand-in too refuses more than a held nick: each refused
        // login from then on waits twice as long as the one before, up to this. Hubs ban
        // an address that floods them with logins.
        timeval longestNickRefusedPause {300, 0};
    };

    HubClient();
    ~HubClient() override;

    void start() override;
    void stop() override;
    Socket* createConnection(bufferevent* bev) override;
    void onConnectError(bufferevent* bev) override;
    void onConnectTimeout(bufferevent* bev) override;
    void closeConnection(Socket* socket) override;

    // One connection attempt to the stored host and port; the name is looked up without
    // holding the loop. Then reloads host and port from the settings for the next one.
    void connect();
    // Stores host and port and reconnects after the delay (replacing a pending reconnect).
    void setAddressAndReconnect(const timeval& delay, const std::string& host, uint16_t port);

    // Stores the mode; a change to passive or active goes to the hub soon, as a share
    // size change does.
    void setMode(int32_t mode);
    int32_t getMode() const { return m_mode; }
    // The hub connection's nick; empty without one.
    std::string getNick() const;
    // The same in the hub's code page, as it goes on the wire.
    std::string getWireNick() const;
    // A hub connection is open (logged in or not); false once it is closing.
    bool isConnected() const;
    // Stores the share size; a change goes to the hub in the next free $MyINFO slot (hubs
    // pass no searches to a user who shares nothing), never sooner than myINFOSpacing
    // after the last $MyINFO.
    void setShareSize(int64_t size);
    int64_t getShareSize() const { return m_shareSize; }
    void setExternalIp(const std::string& ip) { m_externalIp = ip; }
    std::string getExternalIp() const { return m_externalIp; }
    std::string getDescription() const { return m_description; }
    std::string getClientName() const { return m_clientName; }
    const std::string& getHubHost() const { return m_hubHost; }
    uint16_t getHubPort() const { return m_hubPort; }

    // Writes raw NMDC text to the hub; false until the hub has taken us in (see
    // admissionWait) or when the write was refused.
    bool send(const std::string& text);
    // Asks the hub to have the peer connect: $ConnectToMe when active, else
    // $RevConnectToMe. The result of send().
    bool requestConnection(const std::string& nick);
    // A passive peer asked us to connect ($RevConnectToMe): the request waits its turn
    // among the nicks that ask (see FairAnswers), then gets requestConnection, unless the
    // nick has its share of peer connections by then, so that no one makes us flood the
    // hub, or a peer, with connect requests, nor takes the answers the others wait for.
    // False when the request could not even wait.
    bool answerConnectRequest(const std::string& nick);
    // A peer that sent us its own $RevConnectToMe is passive: while we are not active
    // either, no connection between the two can be made, and asking it again is useless
    // until passivePeerMemory has passed (it may have become active) or we are active.
    void notePassivePeer(const std::string& nick);
    bool isUnreachablePeer(const std::string& nick) const;
    void mapTcpPort(uint16_t port);
    void mapUdpPort(uint16_t port);

    // Called when the hub may have begun to take our searches (it took us in, or told us
    // our address), so that a waiting search goes out at once. One for
    // the process: the search queue outlives the engine's hub clients.
    static void setSearchReadyHandler(std::function<void()> handler);
    static void notifySearchReady();

    // From the hub connection, about the nick (see NickKeeper); each sets the delay of
    // the next connection where it differs from the usual one. `passwordAsked`: the hub
    // wants a password for the nick ($GetPass).
    void onNickRefused(bool standIn, bool passwordAsked);
    void onNickTaken(bool standIn) { m_nicks.taken(standIn); }
    // False when the user's nick is not to be tried again (it wants a password).
    bool onOwnNickFree(bool fromList);
    bool trustsNickList() const { return m_nicks.trustsList(); }

    void setTiming(const Timing& timing);
    const Timing& getTiming() const { return m_timing; }
    HubConnection* getHubConnection() const { return m_hubConnection; }
    const UPnPWorker& getUPnP() const { return m_upnp; }

private:
    void loadAddress();
    void chooseMode();
    // With replace false, a reconnect already pending is kept (a redirect's comes first).
    void scheduleReconnect(const timeval& delay, bool replace);
    void cancelReconnect();
    void cancelLookup();
    void onLookupDone(int result, addrinfo* addresses);
    void lookupFailed();
    static void onReconnectTimer(int, short, void* arg);
    static void onLookup(int result, addrinfo* addresses, void* arg);
    // The loop's second (the clock's without a loop).
    int64_t loopSeconds() const;
    int64_t loopMilliseconds() const;
    // Answers the requests whose turn has come, and wakes for the next.
    void answerWaiting();
    static void onAnswerTimer(int, short, void* arg);
    void stopAnswerTimer();
    static FairAnswers::Limits answerLimits(const Timing& timing);

    UPnPWorker m_upnp;
    int32_t m_mode = Detecting;
    std::string m_externalIp;
    std::string m_description;
    std::string m_clientName = "Tamsken";
    int64_t m_shareSize = 0;
    std::string m_hubHost;
    uint16_t m_hubPort = 411;
    HubConnection* m_hubConnection = nullptr;
    event* m_reconnectTimer = nullptr;
    // Passive peers by nick (UTF-8), with the second they said so; bounded.
    std::map<std::string, int64_t> m_passivePeers;
    FairAnswers m_answers {answerLimits(Timing {})};
    event* m_answerTimer = nullptr;
    NickKeeper m_nicks;

    Timing m_timing;
    bool m_stopped = false;
    // An attempt is under way (name lookup or TCP connect): no second one starts.
    bool m_connecting = false;
    uint16_t m_lookupPort = 0;
    evdns_base* m_dns = nullptr;
    evdns_getaddrinfo_request* m_lookup = nullptr;
};

#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include "clients/portchecker/PortCheckerLookup.h"
#include "clients/portchecker/PortCheckerResolver.h"
#include "netcore/ClientBase.h"

class PortCheckerClient;

// Finds out, in the connection mode "auto", whether other users can reach the engine:
// for each registered port (the peer listener's TCP port, the UDP search port) a
// port-checker server is asked to send a fresh token to that port. Every token back in
// time makes the engine active, anything else passive; the decision goes to the hub
// client. Registered in ClientManager as "PortChecker". Engine loop only.
class PortChecker : public ClientBase
{
public:
    static constexpr int32_t Passive = 0;
    static constexpr int32_t Active = 1;
    static constexpr int32_t Undecided = 2;
    static constexpr size_t TokenSize = 36;

    // One probed port, by protocol name ("tcp", "udp").
    struct Entry
    {
        uint16_t port = 0;
        bool ok = false;          // the probe came back with the token
        std::string token;        // sent with the last probe
        bool pending = false;     // the probe's answer is awaited
    };

    // The protocol's delays; tests shorten them.
    struct Timing
    {
        timeval repeat {1800, 0};
        timeval afterPortAdded {1, 0};
        timeval afterExternalIp {0, 1};
        timeval deadline {5, 0};
        time_t connectionTimeout = 3;   // no probe within this of the request
    };

    PortChecker();
    ~PortChecker() override;

    void start() override;
    void stop() override;

    // Only in the mode "auto": (re)places the entry and checks a second later.
    void addTcpPort(uint16_t port);
    void addUdpPort(uint16_t port);
    // Stores the address; in the mode "auto" a check starts at once.
    void setExternalIp(const std::string& ip);
    const std::string& getExternalIp() const { return m_externalIp; }
    const std::string& getServerHost() const { return m_serverHost; }
    uint16_t getServerPort() const { return m_serverPort; }
    // The server host's IPv4 address, found with it; the probes connect there.
    const std::string& getServerAddress() const { return m_serverAddress; }

    // The $PC probes that came back on the peer listener and the UDP port.
    void onTcpProbe(const std::string& token);
    void onUdpProbe(const std::string& token);
    // A returned token, or a failure text of a probe ("connect fail", "timeout", ...).
    void onProbeReturned(const std::string& protocol, const std::string& data);

    // Finds the server off the loop, then probes every entry that is not awaiting an
    // answer. A check asked for while the server is being looked up runs after it.
    void runCheck();
    bool isFindingServer() const { return m_lookup.isRunning(); }

    int32_t getMode() const { return m_mode; }
    const std::map<std::string, Entry>& entries() const { return m_entries; }
    bool isCheckScheduled() const { return m_checkSoonTimer != nullptr; }
    bool hasRepeatTimer() const { return m_repeatTimer != nullptr; }
    bool hasDeadline() const { return m_deadlineTimer != nullptr; }
    size_t probeCount() const { return m_probes.size(); }

    PortCheckerResolver& resolver() { return m_resolver; }
    void setTiming(const Timing& timing) { m_timing = timing; }
    const Timing& getTiming() const { return m_timing; }

private:
    static bool isAutoMode();
    static std::string makeToken();
    void addPort(const char* protocol, uint16_t port);
    void onServerFound(const PortCheckerLookup::Server& server);
    void probe();
    void scheduleCheck(const timeval& delay);
    void removeTimer(event*& timer);
    void onDeadline();
    void evaluate();
    void setMode(int32_t mode);
    // Frees the probe clients whose connection has closed.
    void releaseFinishedProbes();
    static void onCheckTimer(int, short, void* arg);
    static void onDeadlineTimer(int, short, void* arg);

    std::map<std::string, Entry> m_entries;   // "tcp" before "udp"
    event* m_repeatTimer = nullptr;
    event* m_checkSoonTimer = nullptr;
    event* m_deadlineTimer = nullptr;
    std::string m_externalIp;
    std::string m_serverHost;
    uint16_t m_serverPort = 0;
    std::string m_serverAddress;
    int32_t m_mode = Undecided;

    Timing m_timing;
    PortCheckerResolver m_resolver;
    PortCheckerLookup m_lookup;
    bool m_checkAgain = false;   // a check was asked for during the look-up
    std::vector<std::unique_ptr<PortCheckerClient>> m_probes;
};

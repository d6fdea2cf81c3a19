#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clients/portchecker/PortCheckerResolver.h"

class Poller;

// Finds the port-checker server on a thread of its own and hands the outcome back to the
// loop that asked. The look-ups wait on DNS (each SRV query up to its time-out, the
// system resolver up to its own), which the engine loop never does.
class PortCheckerLookup
{
public:
    struct Server
    {
        uint16_t port = 0;      // 0: none found
        std::string host;       // empty when nothing named one
        std::string address;    // the host's IPv4 address, dotted; empty when it has none
    };

    // What the look-up needs, copied so that the thread shares nothing with the loop.
    struct Request
    {
        PortCheckerResolver resolver;
        std::string externalIp;
        std::string fallbackHost;   // used when the external IP names no server
        uint16_t fallbackPort = 0;
    };

    // Without an external IP only the local server; else the local server, the SRV
    // record, then the fall-back. Blocking: for the look-up's own thread.
    static Server find(const Request& request);

    using Done = std::function<void(const Server&)>;
    // Starts the look-up; `done` runs on `loop` unless cancel() (or the destructor) came
    // first. One look-up per object at a time.
    void start(Poller* loop, Request request, Done done);
    // The thread may still be waiting on DNS; its outcome is dropped. Loop thread only.
    void cancel();
    bool isRunning() const { return m_state != nullptr; }

    PortCheckerLookup() = default;
    ~PortCheckerLookup() { cancel(); }
    PortCheckerLookup(const PortCheckerLookup&) = delete;
    PortCheckerLookup& operator=(const PortCheckerLookup&) = delete;

private:
    struct State;
    class Delivery;
    std::shared_ptr<State> m_state;
};

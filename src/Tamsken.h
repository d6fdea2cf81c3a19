#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Singleton.h"

class Poller;
class ClientBase;

// The P2P engine as one process-wide object: it owns the engine loop and the network
// clients, and runs the loop on the thread that calls run(). Only TamskenFacade touches it.
class Tamsken : public Singleton<Tamsken>
{
public:
    ~Tamsken() override;

    // Start steps, made in order by the engine thread.
    void initTracking();
    void init();
    void initDownloadManager();
    void initSearchManager();
    void initShareManager();
    void initUploadManager();
    // The run loop: blocks until the loop ends; 0, or -1 when an exception left it.
    int run();

    // From another thread: clears the running flag and ends the loop at once.
    void stop();
    // After a start step failed: stops what the steps started and closes the analytics
    // session; the clients leave the registry when the object is deleted.
    void abandonStart();

    bool isRunning() const;
    uint16_t getHttpPort() const;
    std::string getAuthToken() const;
    void setHttpPort(uint16_t port);
    void setAuthToken(const std::string& token);

    Poller& getPoller() { return *m_poller; }

    // Tests: runs in the run loop's guard right after the loop ends; a check that throws
    // takes the path of an exception that left the loop.
    static void setLoopEndCheck(std::function<void()> check);

    // Handles the command line ("-c <conf.xml>"). The facade passes none.
    void parseArguments(int argc, char** argv);

    static constexpr const char* Version = "1.0.7";

private:
    friend class Singleton<Tamsken>;
    Tamsken();

    int64_t secondsSinceStart() const;
    void stopManagers();
    void closeAnalytics();
    void addClient(ClientBase* client);

    // Guards the running flag's transitions, the HTTP port and the auth token.
    mutable std::recursive_mutex m_lock;
    uint16_t m_httpPort = 0;
    std::string m_authToken;

    // The network clients, created by init() in this order, removed in reverse.
    std::unique_ptr<ClientBase> m_clients[6];

    std::unique_ptr<Poller> m_poller;
    std::atomic<bool> m_running{false};
    // A stop that comes before the loop's priorities exist is kept and carried out when
    // the loop starts: an exit request queues an event, and priorities cannot be set up
    // on a loop with events.
    bool m_stopRequested = false;
    bool m_prioritiesReady = false;
    // Managers started by this engine's start steps, stopped by its run loop.
    bool m_searchStarted = false;
    bool m_downloadStarted = false;
    bool m_diskWorkerStarted = false;
};

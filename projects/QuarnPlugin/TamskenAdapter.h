#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "TamskenFacade.h"

// Start statuses as pages see them.
enum TamskenStartStatus : int {
    TamskenStartStatus_Init_Started = 0,
    TamskenStartStatus_Init_Finished = 1,
    TamskenStartStatus_Exit_Started = 2,
    TamskenStartStatus_Exit_Finished = 3,
    TamskenStartStatus_InitTracking_Started = 4,
    TamskenStartStatus_InitTracking_Finished = 5,
    TamskenStartStatus_InitDownloadManager_Started = 6,
    TamskenStartStatus_InitDownloadManager_Finished = 7,
    TamskenStartStatus_InitShareManager_Started = 8,
    TamskenStartStatus_InitShareManager_Finished = 9,
};

// Owns the one engine thread of the module: starts the engine on it, reports each start
// step to its listeners, reads the API address and token, and stops the engine when it
// is destroyed. Listeners are called on the thread that reports (the engine thread, or
// the stopping thread for Exit_Started) and must only hand the status on.
class TamskenAdapter
{
public:
    using StatusCallback = void (*)(int status);

    struct Info
    {
        std::string address;
        std::string auth_token;
    };

    TamskenAdapter();
    ~TamskenAdapter();
    TamskenAdapter(const TamskenAdapter&) = delete;
    TamskenAdapter& operator=(const TamskenAdapter&) = delete;

    void addListener(StatusCallback callback);
    void removeListener(StatusCallback callback);
    void notify(int status);

    // Starts the engine thread; false when the engine runs or an engine thread is still
    // starting or running (one engine thread per module), or the thread cannot start.
    bool start();
    bool isRunning();
    // The last start ended in a failed start step (the engine object is gone); cleared by
    // the next start.
    bool hasStartFailed() const { return m_startFailed; }
    // False when the engine's API has no port (its listener failed); info stays empty.
    bool getInfo(Info& info);
    // Reports Exit_Started, stops the engine and joins its thread, when it is alive.
    void stop();

private:
    void run();
    // The engine is told to stop only between its start steps and its loop (by whichever
    // thread gets there second) and never after its loop has ended.
    void stopEngineWhenSafe();

    TamskenFacade m_facade;
    std::mutex m_listenerMutex;
    std::set<StatusCallback> m_listeners;
    std::mutex m_threadMutex;   // one start or stop at a time
    std::thread m_thread;
    std::atomic<bool> m_threadFinished{true};
    std::atomic<bool> m_startFailed{false};
    std::mutex m_engineMutex;
    bool m_stopRequested = false;   // guarded by m_engineMutex, as the two below
    bool m_startStepsDone = false;
    bool m_loopEnded = false;
};

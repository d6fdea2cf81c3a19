#include "TamskenAdapter.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <vector>

TamskenAdapter::TamskenAdapter() = default;

TamskenAdapter::~TamskenAdapter()
{
    stop();
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.clear();
}

void TamskenAdapter::addListener(StatusCallback callback)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.insert(callback);
}

void TamskenAdapter::removeListener(StatusCallback callback)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.erase(callback);
}

void TamskenAdapter::notify(int status)
{
    std::vector<StatusCallback> listeners;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        listeners.assign(m_listeners.begin(), m_listeners.end());
    }
    for (StatusCallback callback : listeners)
        callback(status);
}

bool TamskenAdapter::start()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable()) {
        if (!m_threadFinished)
            return false;
        m_thread.join();
    }
    if (m_facade.isRunning())
        return false;
    m_threadFinished = false;
    m_startFailed = false;
    {
        std::lock_guard<std::mutex> engineLock(m_engineMutex);
        m_stopRequested = false;
        m_startStepsDone = false;
        m_loopEnded = false;
    }
    try {
        m_thread = std::thread(&TamskenAdapter::run, this);
    } catch (const std::system_error&) {
        m_threadFinished = true;
        return false;
    }
    return true;
}

bool TamskenAdapter::isRunning()
{
    return m_facade.isRunning();
}

bool TamskenAdapter::getInfo(Info& info)
{
    const uint16_t port = m_facade.getHttpPort();
    // Port 0: the API listener never came up, so there is no address to hand out.
    if (port == 0)
        return false;
    info.address = "http://localhost:" + std::to_string(port) + "/";
    info.auth_token = m_facade.getAuthToken();
    return true;
}

void TamskenAdapter::stop()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_thread.joinable())
        return;
    // A finished engine thread has deleted its engine: a stop now would only make a new one.
    if (!m_threadFinished) {
        notify(TamskenStartStatus_Exit_Started);
        std::lock_guard<std::mutex> engineLock(m_engineMutex);
        m_stopRequested = true;
        stopEngineWhenSafe();
    }
    m_thread.join();
}

void TamskenAdapter::stopEngineWhenSafe()
{
    // A stop in the middle of the start steps would race them on another thread; the
    // engine thread delivers it itself once they are done, and its loop ends at once.
    if (m_stopRequested && m_startStepsDone && !m_loopEnded)
        m_facade.stop();
}

void TamskenAdapter::run()
{
    bool started = false;
    try {
        notify(TamskenStartStatus_Init_Started);
        notify(TamskenStartStatus_InitTracking_Started);
        m_facade.initTracking();
        notify(TamskenStartStatus_InitTracking_Finished);
        m_facade.init();
        notify(TamskenStartStatus_InitDownloadManager_Started);
        m_facade.initDownloadManager();
        notify(TamskenStartStatus_InitDownloadManager_Finished);
        m_facade.initSearchManager();
        notify(TamskenStartStatus_InitShareManager_Started);
        m_facade.initShareManager();
        notify(TamskenStartStatus_InitShareManager_Finished);
        m_facade.initUploadManager();
        notify(TamskenStartStatus_Init_Finished);
        {
            std::lock_guard<std::mutex> engineLock(m_engineMutex);
            m_startStepsDone = true;
            stopEngineWhenSafe();
        }
        started = true;
        m_facade.run();
    } catch (const std::exception& e) {
        // Nothing may leave a thread's entry: it would end the browser. A failed start
        // step has deleted the engine object, with nothing of it left registered.
        std::fprintf(stderr, "LOG_FATAL: engine thread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "LOG_FATAL: engine thread: unknown exception\n");
    }
    m_startFailed = !started;
    {
        std::lock_guard<std::mutex> engineLock(m_engineMutex);
        m_loopEnded = true;
    }
    notify(TamskenStartStatus_Exit_Finished);
    m_threadFinished = true;
}

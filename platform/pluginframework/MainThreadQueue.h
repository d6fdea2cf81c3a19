#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Npapi.h"

namespace FB
{
// Tasks posted from any thread and run on the browser's main thread through the host's
// asynchronous call. One host call wakes a whole batch. The host may drop a call whose
// instance is gone, so a call carries only a registry id: a late or dropped call can never
// reach a freed queue. Tasks must be safe to destroy on any thread (they capture weak
// references and plain data), since a closed queue drops them where they are posted.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue>
{
public:
    // Main thread: the thread that creates the queue is the browser's main thread.
    static std::shared_ptr<MainThreadQueue> create(const NPNetscapeFuncs* browser, NPP npp);
    ~MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Any thread; false when the queue is closed and the task was dropped.
    bool post(std::function<void()> task);
    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    bool isClosed() const;

    // Main thread, when the plug-in instance goes: pending tasks are dropped here and no
    // task runs after this.
    void close();

private:
    MainThreadQueue(const NPNetscapeFuncs* browser, NPP npp);
    static void onAsyncCall(void* userData);
    void runPending();

    const NPNetscapeFuncs* m_browser;
    NPP m_npp;
    const std::thread::id m_mainThread;
    uint64_t m_id = 0;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_wakePending = false;
    bool m_closed = false;
};

} // namespace FB

#include "MainThreadQueue.h"

#include <cstdint>
#include <unordered_map>

namespace FB
{
namespace
{
// Live queues by id; an asynchronous call finds its queue here or finds nothing.
std::mutex registryMutex;
std::unordered_map<uint64_t, std::weak_ptr<MainThreadQueue>> registry;
uint64_t nextId = 1;
} // namespace

MainThreadQueue::MainThreadQueue(const NPNetscapeFuncs* browser, NPP npp)
    : m_browser(browser), m_npp(npp), m_mainThread(std::this_thread::get_id())
{
}

std::shared_ptr<MainThreadQueue> MainThreadQueue::create(const NPNetscapeFuncs* browser, NPP npp)
{
    std::shared_ptr<MainThreadQueue> queue(new MainThreadQueue(browser, npp));
    std::lock_guard<std::mutex> lock(registryMutex);
    queue->m_id = nextId++;
    registry[queue->m_id] = queue;
    return queue;
}

MainThreadQueue::~MainThreadQueue()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(m_id);
}

bool MainThreadQueue::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || !m_browser->pluginthreadasynccall)
        return false;
    m_tasks.push_back(std::move(task));
    if (!m_wakePending) {
        m_wakePending = true;
        // Under the lock: close() on the main thread cannot end the instance in between.
        m_browser->pluginthreadasynccall(m_npp, &MainThreadQueue::onAsyncCall,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(m_id)));
    }
    return true;
}

bool MainThreadQueue::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void MainThreadQueue::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(m_id);
}

void MainThreadQueue::onAsyncCall(void* userData)
{
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userData));
    std::shared_ptr<MainThreadQueue> queue;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = registry.find(id);
        if (it != registry.end())
            queue = it->second.lock();
    }
    if (queue)
        queue->runPending();
}

void MainThreadQueue::runPending()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wakePending = false;
        batch.swap(m_tasks);
    }
    for (auto& task : batch) {
        // A task may end the instance (a listener that removes the element).
        if (isClosed())
            break;
        try {
            task();
        } catch (...) {
            // Nothing may unwind into the browser's frames.
        }
    }
}

} // namespace FB

/*
 * One background thread owns the UPnPMapper. run() discovers first, then loops taking requests
 * from a deque guarded by m_mutex, waking on m_wake. m_busy tells isIdle whether the thread is
 * between requests. The destructor sets m_stop under the lock, wakes the thread and joins it.
 */
#include "clients/upnp/UPnPWorker.h"

#include "Log.h"
#include "clients/upnp/UPnPMapper.h"

UPnPWorker::UPnPWorker(std::unique_ptr<UPnPMapper> mapper) : m_mapper(std::move(mapper)) {}

UPnPWorker::UPnPWorker() : UPnPWorker(std::make_unique<UPnPMapper>()) {}

UPnPWorker::~UPnPWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so that the wait's predicate cannot miss it between its check and
        // going to sleep.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void UPnPWorker::start()
{
    // A second start keeps the thread that is already running.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

bool UPnPWorker::addPortMapping(uint16_t port, bool tcp, const std::string& description, uint32_t lease)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Example: with 16 requests waiting, a 17th is refused until the thread takes one.
        if (m_queue.size() >= MaxQueued) {
            LOG_WARN("UPnP: " << MaxQueued << " mappings wait already; " << UPnPMapper::protocolName(tcp) << " port "
                              << port << " is not mapped");
            return false;
        }
        m_queue.push_back({port, tcp, description, lease});
    }
    m_wake.notify_one();
    return true;
}

bool UPnPWorker::isIdle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_busy && m_queue.empty();
}

void UPnPWorker::run()
{
    m_discovered = m_mapper->discover();
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // m_busy starts true, so isIdle stays false until discovery has ended and the thread
            // first reaches this wait.
            m_busy = false;
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // Stopping wins over queued requests, which are dropped.
            if (m_stop)
                return;
            request = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
        }
        // Runs outside the lock: a router exchange can be slow, and addPortMapping must not wait
        // for it.
        m_mapper->addPortMapping(request.port, request.tcp, request.description, request.lease);
        ++m_finished;
    }
}

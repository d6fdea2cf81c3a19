#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class UPnPMapper;

// Runs the router exchanges of a UPnPMapper on a thread of its own, so that neither the
// engine's start nor its loop waits for the router: discovery once when started, then
// the mappings in the order they were asked for. Their outcome is only logged.
class UPnPWorker
{
public:
    // Mapping requests that may wait; more are dropped (and logged).
    static constexpr size_t MaxQueued = 16;

    explicit UPnPWorker(std::unique_ptr<UPnPMapper> mapper);
    UPnPWorker();
    // Ends the thread after the exchange that is running; queued requests are dropped.
    ~UPnPWorker();
    UPnPWorker(const UPnPWorker&) = delete;
    UPnPWorker& operator=(const UPnPWorker&) = delete;

    void start();
    // Queues a mapping (see UPnPMapper::addPortMapping); false when the queue is full.
    bool addPortMapping(uint16_t port, bool tcp, const std::string& description, uint32_t lease);

    // A gateway was found (set by the thread once discovery ended).
    bool isDiscovered() const { return m_discovered; }
    // Mappings the thread has finished, successful or not.
    size_t finishedCount() const { return m_finished; }
    // Started, discovery over and no mapping queued or under way: the thread touches no
    // socket until it is asked again.
    bool isIdle() const;

private:
    struct Request
    {
        uint16_t port;
        bool tcp;
        std::string description;
        uint32_t lease;
    };
    void run();

    std::unique_ptr<UPnPMapper> m_mapper;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    bool m_stop = false;
    bool m_busy = true;   // discovery, or a mapping, under way
    std::atomic<bool> m_discovered {false};
    std::atomic<size_t> m_finished {0};
    std::thread m_thread;
};

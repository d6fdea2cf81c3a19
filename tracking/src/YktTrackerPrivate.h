#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class YktStorage;
class YktTracker;
class YktTransaction;
class YktUploader;

class YktTrackerPrivate
{
public:
    // The queue is bounded so that a collector that is never reached cannot grow the
    // database and memory without end: past these, the oldest events are dropped.
    static constexpr size_t MaxQueuedEvents = 10000;
    static constexpr long MaxEventAgeSeconds = 30L * 24 * 3600;

    YktTrackerPrivate();
    virtual ~YktTrackerPrivate();
    YktTrackerPrivate(const YktTrackerPrivate&) = delete;
    YktTrackerPrivate& operator=(const YktTrackerPrivate&) = delete;

    // Construction steps after the fields: storage, uploader, client id, stored queue,
    // the I/O thread, and the timer when anything waits.
    void start(YktStorage* givenStorage, YktUploader* givenUploader);
    void queue(YktTracker* tracker, YktTransaction* transaction);
    void armTimer();
    void dispatch();

    YktStorage* storage = nullptr;     // owned
    YktUploader* uploader = nullptr;   // owned
    // Texts copied into each new transaction; guarded by lock.
    std::string userAgent;
    std::string sessionId;
    std::string clientId;
    std::string apiVersion = "2";
    std::string versionExtension;

    // Guards the pending list, every queued transaction's state and the texts above.
    std::mutex lock;

    boost::asio::io_context ioService;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    int ioThreadCount = 1;
    std::vector<std::thread> ioThreads;

    // Used on the I/O thread only.
    boost::asio::deadline_timer timer;
    // Set by whoever arms the timer (any thread), cleared on expiry (I/O thread).
    std::atomic<bool> timerArmed{false};

    std::list<YktTransaction*> pending;   // owned, in creation order
    std::atomic<int> dispatchInterval{60};

    // Set at destruction: the batch in flight stops between two requests.
    std::atomic<bool> stopping{false};

private:
    void runIoThread();
    void onTimer(const boost::system::error_code& error);
    void sendBatch(const std::vector<YktTransaction*>& batch);
    // Takes the events past the bounds (the count, and with checkAge the age) out of
    // the pending list; call with lock held.
    std::list<YktTransaction*> takeOverflowLocked(bool checkAge);
    static bool isDroppable(const YktTransaction* transaction);
    static bool isTooOld(const YktTransaction* transaction, const boost::posix_time::ptime& now);
    void drop(std::list<YktTransaction*>& dropped);

    std::mt19937 m_cacheBreakerRandom;   // I/O thread only
};

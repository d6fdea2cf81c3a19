#pragma once

#include <atomic>
#include <deque>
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
    // The queue is bounded so that a collector that is never reached (or a database that
    // is never writable) cannot grow the database and memory without end: past these,
    // the oldest events are dropped. The count includes events not stored yet.
    static constexpr size_t MaxQueuedEvents = 10000;
    static constexpr long MaxEventAgeSeconds = 30L * 24 * 3600;

    YktTrackerPrivate();
    virtual ~YktTrackerPrivate();
    YktTrackerPrivate(const YktTrackerPrivate&) = delete;
    YktTrackerPrivate& operator=(const YktTrackerPrivate&) = delete;

    // Construction steps after the fields: storage, uploader, client id, stored queue,
    // the I/O thread, and the timer when anything waits.
    void start(YktTracker* owner, YktStorage* givenStorage, YktUploader* givenUploader);
    // Stamps the transaction with the tracker's identity and hands it to the I/O thread,
    // which stores it and only then makes it pending. Touches no disk: any thread.
    void queue(YktTransaction* transaction);
    void armTimer();
    void dispatch();
    // True while an event handed over by queue() waits for its store.
    bool isStoring();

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

    std::list<YktTransaction*> pending;   // owned, in creation order, each stored (or tried)
    std::atomic<int> dispatchInterval{60};

    // Set at destruction: the I/O thread stops after the store or request in hand.
    std::atomic<bool> stopping{false};

private:
    void runIoThread();
    void onTimer(const boost::system::error_code& error);
    // The I/O thread does one piece of work per turn, a store or a request, so a slow
    // disk and a slow collector each hold the other up by one item at most.
    void storeTurn();
    void sendTurn();
    // Call with lock held; true when the caller must post the turn.
    bool scheduleStoreLocked();
    bool scheduleSendLocked();
    // Takes the events past the bounds (the count, and with checkAge the age) out of the
    // queue: stored ones go to m_unwanted, the not yet stored ones are returned for the
    // caller to delete. Call with lock held.
    std::list<YktTransaction*> takeOverflowLocked(bool checkAge);
    static bool isDroppable(const YktTransaction* transaction);
    static bool isTooOld(const YktTransaction* transaction, const boost::posix_time::ptime& now);
    // Deletes the rows of m_unwanted and the transactions; I/O thread, or no thread running.
    void removeUnwanted();
    // At destruction, after the I/O thread: stores what was handed over until a store
    // fails (a locked or full database would hold each one for the busy time-out), and
    // drops the rest. With the database locked, a destruction may so wait for the store
    // the I/O thread was making, the removal of unwanted rows and one store: a busy
    // time-out each.
    void finishStoring();

    YktTracker* m_owner = nullptr;
    std::mt19937 m_cacheBreakerRandom;   // I/O thread only

    // All guarded by lock.
    // Handed over by queue(), not stored yet; oldest first.
    std::deque<YktTransaction*> m_unstored;
    // The I/O thread is storing one (taken from m_unstored, not yet pending).
    bool m_storingOne = false;
    // Dropped from the queue after they were stored: their rows go on the I/O thread.
    std::list<YktTransaction*> m_unwanted;
    // dispatch() came while events waited for their store: they are dispatched once stored.
    bool m_dispatchWhenStored = false;
    // Dispatched transactions in dispatch order, sent one per turn; each is also in the
    // pending list, which owns it.
    std::deque<YktTransaction*> m_toSend;
    bool m_storeScheduled = false;
    bool m_sendScheduled = false;
};

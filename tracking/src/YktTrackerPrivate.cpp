#include "YktTrackerPrivate.h"

#include <boost/asio/post.hpp>

#include "RandomId.h"
#include "RequestPath.h"
#include "SQLiteHandler.h"
#include "Uploader.h"
#include "YktTracker.h"
#include "YktTransaction.h"
#include "YktTransactionPrivate.h"

YktTrackerPrivate::YktTrackerPrivate()
    : work(boost::asio::make_work_guard(ioService)),
      timer(ioService),
      m_cacheBreakerRandom(std::random_device{}())
{
}

YktTrackerPrivate::~YktTrackerPrivate()
{
    // The timer belongs to the I/O thread: stopping the service abandons its wait, and
    // the timer is destroyed after the thread has ended.
    stopping = true;
    work.reset();
    ioService.stop();
    for (std::thread& thread : ioThreads)
        thread.join();
    delete uploader;
    delete storage;
    // Undelivered events stay in the store and are loaded again next time.
    for (YktTransaction* transaction : pending)
        delete transaction;
}

void YktTrackerPrivate::start(YktStorage* givenStorage, YktUploader* givenUploader)
{
    storage = givenStorage ? givenStorage : new SQLiteHandler();
    uploader = givenUploader ? givenUploader : new Uploader();

    clientId = storage->loadClientId();
    if (clientId.empty()) {
        clientId = RandomId::uuid();
        storage->saveClientId(clientId);
    }
    pending = storage->loadTransactions();
    std::list<YktTransaction*> dropped = takeOverflowLocked(true);   // no other thread yet
    drop(dropped);

    for (int i = 0; i < ioThreadCount; ++i)
        ioThreads.emplace_back([this] { runIoThread(); });
    if (!pending.empty())
        armTimer();
}

void YktTrackerPrivate::runIoThread()
{
    for (;;) {
        try {
            ioService.run();
            return;
        } catch (...) {
            // A failed handler must not end the thread; the library swallows its failures.
        }
    }
}

void YktTrackerPrivate::queue(YktTracker* tracker, YktTransaction* transaction)
{
    transaction->setState(YktTransaction::StatePending);
    storage->saveTransaction(tracker, transaction);
    std::list<YktTransaction*> dropped;
    {
        // Appended only now, so no dispatch sees a transaction without its row id.
        std::lock_guard<std::mutex> guard(lock);
        pending.push_back(transaction);
        dropped = takeOverflowLocked(false);
    }
    drop(dropped);
    armTimer();
}

void YktTrackerPrivate::armTimer()
{
    if (timerArmed.exchange(true))
        return;
    boost::asio::post(ioService, [this] {
        timer.expires_from_now(boost::posix_time::seconds(dispatchInterval.load()));
        timer.async_wait([this](const boost::system::error_code& error) { onTimer(error); });
    });
}

void YktTrackerPrivate::onTimer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    // One-shot: the next event re-arms it, so failed events wait for new activity.
    timerArmed = false;
    dispatch();
}

void YktTrackerPrivate::dispatch()
{
    std::vector<YktTransaction*> batch;
    std::list<YktTransaction*> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        const boost::posix_time::ptime now = RequestPath::now().localNow;
        for (auto it = pending.begin(); it != pending.end();) {
            YktTransaction* transaction = *it;
            if (transaction->getState() == YktTransaction::StateSent) {
                delete transaction;
                it = pending.erase(it);
                continue;
            }
            if (transaction->getState() == YktTransaction::StatePending) {
                if (isTooOld(transaction, now)) {
                    dropped.push_back(transaction);
                    it = pending.erase(it);
                    continue;
                }
                transaction->setState(YktTransaction::StateSending);
                batch.push_back(transaction);
            }
            ++it;
        }
    }
    drop(dropped);
    if (!batch.empty())
        boost::asio::post(ioService, [this, batch] { sendBatch(batch); });
}

void YktTrackerPrivate::sendBatch(const std::vector<YktTransaction*>& batch)
{
    size_t next = 0;
    for (; next < batch.size() && !stopping; ++next) {
        YktTransaction* transaction = batch[next];
        bool ok = false;
        try {
            // A queued transaction's texts, event and date never change: read without the lock.
            const std::string path = RequestPath::build(
                *transaction, RequestPath::now(),
                std::uniform_int_distribution<int>(0, RequestPath::MaxCacheBreaker)(m_cacheBreakerRandom));
            ok = uploader->send(path, transaction->getUserAgent(), this, transaction);
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            std::lock_guard<std::mutex> guard(lock);
            transaction->setState(YktTransaction::StatePending);
        }
    }
    if (next < batch.size()) {
        std::lock_guard<std::mutex> guard(lock);
        for (; next < batch.size(); ++next)
            batch[next]->setState(YktTransaction::StatePending);
    }
}

std::list<YktTransaction*> YktTrackerPrivate::takeOverflowLocked(bool checkAge)
{
    std::list<YktTransaction*> dropped;
    if (checkAge) {
        const boost::posix_time::ptime now = RequestPath::now().localNow;
        for (auto it = pending.begin(); it != pending.end();) {
            if (isDroppable(*it) && isTooOld(*it, now)) {
                dropped.push_back(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The list is in creation order: the oldest come first.
    for (auto it = pending.begin(); pending.size() > MaxQueuedEvents && it != pending.end();) {
        if (isDroppable(*it)) {
            dropped.push_back(*it);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

bool YktTrackerPrivate::isDroppable(const YktTransaction* transaction)
{
    // Sending ones belong to the I/O thread for now.
    return transaction->getState() == YktTransaction::StatePending ||
           transaction->getState() == YktTransaction::StateSent;
}

bool YktTrackerPrivate::isTooOld(const YktTransaction* transaction, const boost::posix_time::ptime& now)
{
    const boost::posix_time::ptime& date = transaction->d_func()->date;
    return !date.is_special() && (now - date).total_seconds() > MaxEventAgeSeconds;
}

void YktTrackerPrivate::drop(std::list<YktTransaction*>& dropped)
{
    if (dropped.empty())
        return;
    storage->removeTransactions(&dropped);
    for (YktTransaction* transaction : dropped)
        delete transaction;
}

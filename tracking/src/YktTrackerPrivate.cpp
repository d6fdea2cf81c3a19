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
    // The timer belongs to the I/O thread: stopping the service abandons its wait and the
    // posted turns, and the timer is destroyed after the thread has ended.
    stopping = true;
    work.reset();
    ioService.stop();
    for (std::thread& thread : ioThreads)
        thread.join();
    finishStoring();
    delete uploader;
    delete storage;
    // Undelivered events stay in the store and are loaded again next time. Those waiting
    // to be sent are in the pending list as well.
    for (YktTransaction* transaction : pending)
        delete transaction;
}

void YktTrackerPrivate::start(YktTracker* owner, YktStorage* givenStorage, YktUploader* givenUploader)
{
    m_owner = owner;
    storage = givenStorage ? givenStorage : new SQLiteHandler();
    uploader = givenUploader ? givenUploader : new Uploader();

    clientId = storage->loadClientId();
    if (clientId.empty()) {
        clientId = RandomId::uuid();
        storage->saveClientId(clientId);
    }
    // No other thread yet: the lock is not needed, and the trimming is done at once.
    pending = storage->loadTransactions();
    takeOverflowLocked(true);
    removeUnwanted();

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

void YktTrackerPrivate::queue(YktTransaction* transaction)
{
    transaction->setState(YktTransaction::StatePending);
    std::list<YktTransaction*> dropped;
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        transaction->setClientId(clientId);
        transaction->setSessionId(sessionId);
        transaction->setUserAgent(userAgent);
        transaction->setApiVersion(apiVersion);
        transaction->setVersionExtension(versionExtension);
        m_unstored.push_back(transaction);
        dropped = takeOverflowLocked(false);
        post = scheduleStoreLocked();
    }
    for (YktTransaction* unstored : dropped)
        delete unstored;
    if (post)
        boost::asio::post(ioService, [this] { storeTurn(); });
}

bool YktTrackerPrivate::isStoring()
{
    std::lock_guard<std::mutex> guard(lock);
    return !m_unstored.empty() || m_storingOne;
}

bool YktTrackerPrivate::scheduleStoreLocked()
{
    if (m_storeScheduled || (m_unstored.empty() && m_unwanted.empty()))
        return false;
    m_storeScheduled = true;
    return true;
}

bool YktTrackerPrivate::scheduleSendLocked()
{
    if (m_sendScheduled || m_toSend.empty())
        return false;
    m_sendScheduled = true;
    return true;
}

void YktTrackerPrivate::storeTurn()
{
    if (stopping)
        return;   // the destructor finishes the storing
    YktTransaction* next = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!m_unstored.empty()) {
            next = m_unstored.front();
            m_unstored.pop_front();
            m_storingOne = true;
        }
    }
    removeUnwanted();
    if (next)
        storage->saveTransaction(m_owner, next);   // sets its row id (a failed one is sent from memory)

    bool again = false;
    bool dispatchNow = false;
    {
        // Appended only now, so no dispatch sees a transaction before its store.
        std::lock_guard<std::mutex> guard(lock);
        if (next) {
            m_storingOne = false;
            pending.push_back(next);
        }
        m_storeScheduled = false;
        again = scheduleStoreLocked();
        if (!again)
            dispatchNow = std::exchange(m_dispatchWhenStored, false);
    }
    if (next)
        armTimer();
    if (again)
        boost::asio::post(ioService, [this] { storeTurn(); });
    if (dispatchNow)
        dispatch();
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
    bool postStore = false;
    bool postSend = false;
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
                    m_unwanted.push_back(transaction);
                    it = pending.erase(it);
                    continue;
                }
                transaction->setState(YktTransaction::StateSending);
                m_toSend.push_back(transaction);
            }
            ++it;
        }
        // Events sent before this dispatch but still on their way to the store go too.
        if (!m_unstored.empty() || m_storingOne)
            m_dispatchWhenStored = true;
        postStore = scheduleStoreLocked();
        postSend = scheduleSendLocked();
    }
    if (postStore)
        boost::asio::post(ioService, [this] { storeTurn(); });
    if (postSend)
        boost::asio::post(ioService, [this] { sendTurn(); });
}

void YktTrackerPrivate::sendTurn()
{
    YktTransaction* transaction = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            for (YktTransaction* unsent : m_toSend)
                unsent->setState(YktTransaction::StatePending);
            m_toSend.clear();
        }
        if (m_toSend.empty()) {
            m_sendScheduled = false;
            return;
        }
        transaction = m_toSend.front();
        m_toSend.pop_front();
    }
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
    bool again = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!ok)
            transaction->setState(YktTransaction::StatePending);
        m_sendScheduled = false;
        again = scheduleSendLocked();
    }
    if (again)
        boost::asio::post(ioService, [this] { sendTurn(); });
}

std::list<YktTransaction*> YktTrackerPrivate::takeOverflowLocked(bool checkAge)
{
    if (checkAge) {
        const boost::posix_time::ptime now = RequestPath::now().localNow;
        for (auto it = pending.begin(); it != pending.end();) {
            if (isDroppable(*it) && isTooOld(*it, now)) {
                m_unwanted.push_back(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Oldest first: the pending list is in creation order, and every event waiting for
    // its store is younger than those.
    size_t queued = pending.size() + (m_storingOne ? 1 : 0) + m_unstored.size();
    for (auto it = pending.begin(); queued > MaxQueuedEvents && it != pending.end();) {
        if (isDroppable(*it)) {
            m_unwanted.push_back(*it);
            it = pending.erase(it);
            --queued;
        } else {
            ++it;
        }
    }
    std::list<YktTransaction*> unstored;
    for (; queued > MaxQueuedEvents && !m_unstored.empty(); --queued) {
        unstored.push_back(m_unstored.front());
        m_unstored.pop_front();
    }
    return unstored;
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

void YktTrackerPrivate::removeUnwanted()
{
    std::list<YktTransaction*> unwanted;
    {
        std::lock_guard<std::mutex> guard(lock);
        unwanted.swap(m_unwanted);
    }
    if (unwanted.empty())
        return;
    storage->removeTransactions(&unwanted);
    for (YktTransaction* transaction : unwanted)
        delete transaction;
}

void YktTrackerPrivate::finishStoring()
{
    removeUnwanted();
    bool storing = true;
    for (YktTransaction* transaction : m_unstored) {
        if (storing) {
            storage->saveTransaction(m_owner, transaction);
            storing = transaction->getId() != 0;
        }
        delete transaction;
    }
    m_unstored.clear();
}

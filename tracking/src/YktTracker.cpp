/*
 * Public face of the tracker: each call forwards to YktTrackerPrivate, which owns the storage, the
 * uploader and the I/O thread. Sending an event wraps it in a transaction dated now and queues it.
 * The identity texts set here are copied into each transaction when it is queued, so a change
 * reaches only later events.
 */
#include "YktTracker.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "RandomId.h"
#include "YktEvent.h"
#include "YktStorage.h"
#include "YktTrackerPrivate.h"
#include "YktTransaction.h"

YktTracker::YktTracker() : YktTracker(nullptr, nullptr)
{
}

// When storage or uploader is null, start() creates the SQLite store and the libcurl uploader.
YktTracker::YktTracker(YktStorage* storage, YktUploader* uploader) : d_ptr(new YktTrackerPrivate)
{
    d_ptr->start(this, storage, uploader);
}

YktTracker::~YktTracker()
{
    delete d_ptr;
}

void YktTracker::sendEvent(YktEvent* event)
{
    if (!event)
        return;
    // Stored on the I/O thread: the caller never waits for the disk.
    d_ptr->queue(new YktTransaction(event, boost::posix_time::second_clock::local_time()));
}

void YktTracker::sendEvent(ServiceType_t serviceType, const char* name)
{
    sendEvent(new YktEvent(name ? name : "", serviceType));
}

void YktTracker::sendEvent(ServiceType_t serviceType, const char* name,
                           const std::map<std::string, std::string>& variables)
{
    auto* event = new YktEvent(name ? name : "", serviceType);
    event->addVariables(variables);
    sendEvent(event);
}

void YktTracker::dispatch()
{
    d_ptr->dispatch();
}

void YktTracker::setDispatchIterval(int seconds)
{
    // The interval is read only when the timer is armed. If the timer is already armed, the new
    // value applies from the next arming.
    d_ptr->dispatchInterval = seconds;
    d_ptr->armTimer();
}

void YktTracker::startSession()
{
    const std::string id = RandomId::uuid();
    std::lock_guard<std::mutex> guard(d_ptr->lock);
    d_ptr->sessionId = id;
}

void YktTracker::stopSession()
{
    std::lock_guard<std::mutex> guard(d_ptr->lock);
    d_ptr->sessionId.clear();
}

void YktTracker::setUserAgent(const std::string& userAgent)
{
    std::lock_guard<std::mutex> guard(d_ptr->lock);
    d_ptr->userAgent = userAgent;
}

void YktTracker::setVersionExtension(const std::string& versionExtension)
{
    std::lock_guard<std::mutex> guard(d_ptr->lock);
    d_ptr->versionExtension = versionExtension;
}

void YktTracker::setUuid(const std::string& clientId)
{
    std::lock_guard<std::mutex> guard(d_ptr->lock);
    d_ptr->clientId = clientId;
}

// On success the stored row is removed before the state turns to sent, and the next dispatch
// deletes the transaction. On failure it goes back to pending for a later dispatch.
void YktTracker::sendRequestCallback(bool ok, YktTrackerPrivate* d, YktTransaction* transaction)
{
    if (!d || !transaction)
        return;
    if (ok)
        d->storage->removeTransaction(transaction);
    std::lock_guard<std::mutex> guard(d->lock);
    transaction->setState(ok ? YktTransaction::StateSent : YktTransaction::StatePending);
}

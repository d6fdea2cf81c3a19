#pragma once

#include <map>
#include <string>

class YktEvent;
class YktStorage;
class YktTrackerPrivate;
class YktTransaction;
class YktUploader;

// Usage analytics: events are stamped with the local time and the caller's identity,
// stored (so they outlive a restart) and sent to the collector, one HTTP GET each. Both
// the store and the requests run on the tracker's own I/O thread; requests go when its
// one-shot dispatch timer fires or dispatch() is called. Failures are swallowed: an event that was not delivered waits for the next
// dispatch. All methods may be called from any thread.
class YktTracker
{
public:
    // The kind of service an event comes from; its number is part of the request path.
    enum ServiceType_t { ServiceEngine = 2 };

    // Null storage: an SQLiteHandler on "lirna-tracking.db" in the working directory.
    // Null uploader: an Uploader on the library's collector address. Takes ownership of
    // both.
    YktTracker();
    YktTracker(YktStorage* storage, YktUploader* uploader);
    virtual ~YktTracker();
    YktTracker(const YktTracker&) = delete;
    YktTracker& operator=(const YktTracker&) = delete;

    // Takes ownership of the event and queues it; returns without waiting for the store.
    void sendEvent(YktEvent* event);
    void sendEvent(ServiceType_t serviceType, const char* name);
    void sendEvent(ServiceType_t serviceType, const char* name,
                   const std::map<std::string, std::string>& variables);

    // Hands every pending event to the I/O thread now; events sent before the call and
    // still on their way to the store follow once stored.
    void dispatch();
    // Seconds between an event and the dispatch it triggers (60 at construction);
    // arms the timer when it is not armed. (The name is spelled this way.)
    void setDispatchIterval(int seconds);

    // A new random session id (UUID version 4); stopSession() clears it.
    void startSession();
    void stopSession();
    // These affect events sent afterwards. setUuid changes the client id in memory only.
    void setUserAgent(const std::string& userAgent);
    void setVersionExtension(const std::string& versionExtension);
    void setUuid(const std::string& clientId);

    // The uploader's report of a delivered request (called on the I/O thread).
    static void sendRequestCallback(bool ok, YktTrackerPrivate* d, YktTransaction* transaction);

    YktTrackerPrivate* d_func() const { return d_ptr; }

protected:
    explicit YktTracker(YktTrackerPrivate* d) : d_ptr(d) {}

private:
    YktTrackerPrivate* d_ptr;
};

#pragma once

#include <string>

// Sends one collector request. send() reports a delivered request through
// YktTracker::sendRequestCallback(true, tracker, transaction) and returns true; any
// failure returns false. Called on the tracker's I/O thread only.
class YktUploader
{
public:
    virtual ~YktUploader() = default;

    virtual bool init() = 0;
    // tracker and transaction are opaque here: a YktTrackerPrivate* and a YktTransaction*.
    virtual bool send(const std::string& path, const std::string& userAgent, void* tracker,
                      void* transaction) = 0;
    virtual std::string errorString() = 0;
};

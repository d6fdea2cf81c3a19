#pragma once

#include <cstdint>

#include "TCPBufferedSocket.h"

struct bufferevent;
struct event;
class Upload;

// A buffered connection that can carry one Upload at a time (peer connections after
// $ADCGET, the HTTP API's /play stream). The upload's data flows whenever the output has
// drained; a connection still registered with UploadManager unregisters itself (and so
// ends its upload) when it is deleted.
class UploadConnection : public TCPBufferedSocket
{
public:
    explicit UploadConnection(bufferevent* bev);
    ~UploadConnection() override;

    // Set by UploadManager::startUpload, cleared (null) by UploadManager::finishUpload.
    virtual void setUpload(Upload* upload);
    Upload* getUpload() const { return m_upload; }

    // The output drained: the next block of the upload. Subclasses that override onWrite()
    // for their own output call sendUploadData() from it.
    uint64_t onWrite() override;

    // Sends the next block of the running upload within the upload speed limit, and ends
    // the upload when its last byte went out. The bytes handed to the output; 0 with no
    // upload, with no data available yet, or while the limiter allows nothing (write
    // notification is then armed again).
    uint64_t sendUploadData();

protected:
    // The event priority the connection has while it carries no upload.
    void setRestPriority(int priority);

private:
    static void onThrottleEnd(int, short, void* arg);
    // The limiter allowed nothing: ask again once the loop's clock reaches the next second.
    void waitForAllowance();

    Upload* m_upload = nullptr;
    event* m_throttle = nullptr;
    int m_restPriority;
};

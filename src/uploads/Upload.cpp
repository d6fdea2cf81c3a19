#include "uploads/Upload.h"

#include <algorithm>
#include <memory>

#include "Log.h"
#include "Path.h"
#include "Poller.h"
#include "uploads/UploadConnection.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

Upload::Upload(UploadConnection* connection, _VirtualFileHandle* handle, uint64_t start, uint64_t length,
               bool slotFree, const timeval& startTime)
    : m_handle(handle), m_start(start), m_length(length), m_slotFree(slotFree), m_connection(connection),
      m_startTime(startTime)
{
    ASSERT(handle);
    ASSERT(connection);
    m_handle->addListener(this);
    VirtualFileManager::getInstance()->setReadOffset(m_handle, start);
}

Upload::~Upload()
{
    m_handle->removeListener(this);
    VirtualFileManager::getInstance()->closeHandle(m_handle);
}

uint64_t Upload::sendBlock(uint64_t allowance)
{
    ASSERT(allowance > 0);
    const uint64_t most = std::min({m_length - m_sent, BlockBufferSize, allowance});
    std::unique_ptr<char[]> buffer(new char[std::max<uint64_t>(most, 1)]);
    uint64_t total = 0;
    while (!isFinished() && allowance > 0) {
        const uint64_t n = std::min({m_length - m_sent, BlockBufferSize, allowance});
        const int32_t r = m_handle->read(buffer.get(), static_cast<uint32_t>(n));
        if (r == 0)
            break;   // not in the file yet: onData wakes us
        if (r < 0) {
            // No later chunk can bring these bytes back (the file shrank, vanished or
            // cannot be read): waiting would hold the peer for ever.
            LOG_WARN("Upload: reading " << m_handle->getPath().getNativePath() << " failed ("
                                        << m_handle->getErrorText() << "); closing");
            m_connection->close("Upload read failed");
            break;
        }
        const int sent = m_connection->send(buffer.get(), r);
        if (sent != r) {
            // The read offset has moved past these bytes: the peer's stream would have a
            // hole, so the connection ends here.
            LOG_WARN("Upload: connection " << m_connection->getRemoteAddress().toString(true)
                                           << " refused " << r << " bytes; closing");
            m_connection->close("Upload write failed");
            break;
        }
        Poller* poller = m_connection->getPoller();
        m_meter.add(r, poller ? poller->now() : Poller::getTime());
        m_sent += static_cast<uint64_t>(r);
        ASSERT(m_sent <= m_length);
        total += static_cast<uint64_t>(r);
        allowance -= static_cast<uint64_t>(r);
        if (m_connection->getOutputLength() > MaxQueuedOutput)
            break;
    }
    return total;
}

void Upload::onData(VirtualFileChunk*)
{
    if (m_connection->getOutputLength() < WakeLimit)
        m_connection->enableWrite();
}

const TTHValue& Upload::getTTH() const
{
    return m_handle->getTTH();
}

uint64_t Upload::getFileSize() const
{
    return m_handle->getSize();
}

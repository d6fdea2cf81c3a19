#include "uploads/Upload.h"

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <event2/buffer.h>

#include "File.h"
#include "Log.h"
#include "Path.h"
#include "Poller.h"
#include "uploads/UploadConnection.h"
#include "virtualfile/VirtualFile.h"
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
    releaseSegment();
    m_handle->removeListener(this);
    VirtualFileManager::getInstance()->closeHandle(m_handle);
}

uint64_t Upload::sendBlock(uint64_t allowance)
{
    ASSERT(allowance > 0);
    uint64_t total = 0;
    while (!isFinished() && allowance > 0) {
        const uint64_t n = std::min({m_length - m_sent, BlockSize, allowance});
        const uint64_t offset = m_handle->getReadOffset();
        uint64_t moved = m_handle->skipStored(n);
        bool accepted = true;
        if (moved > 0) {
            accepted = sendStored(offset, moved);
        } else {
            if (!m_copyBuffer)
                m_copyBuffer.reset(new char[CopyBlock]);
            const int32_t r = m_handle->read(m_copyBuffer.get(), static_cast<uint32_t>(std::min(n, CopyBlock)));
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
            moved = static_cast<uint64_t>(r);
            accepted = m_connection->send(m_copyBuffer.get(), r) == r;
        }
        if (!accepted) {
            // The read offset has moved past these bytes: the peer's stream would have a
            // hole, so the connection ends here.
            LOG_WARN("Upload: connection " << m_connection->getRemoteAddress().toString(true)
                                           << " refused " << moved << " bytes; closing");
            m_connection->close("Upload write failed");
            break;
        }
        Poller* poller = m_connection->getPoller();
        m_meter.add(static_cast<int64_t>(moved), poller ? poller->now() : Poller::getTime());
        m_sent += moved;
        ASSERT(m_sent <= m_length);
        total += moved;
        allowance -= moved;
        if (m_connection->getOutputLength() > MaxQueuedOutput)
            break;
    }
    return total;
}

bool Upload::sendStored(uint64_t offset, uint64_t n)
{
    // Closed for others meanwhile, it is opened again; failing that, the upload ends.
    File* file = m_handle->getFile().getDataFile();
    if (!file)
        return false;
    const int source = file->getDescriptor();
    if (source != m_segmentSource) {
        // First stored range, or the data file was opened again (a rename): queued ranges
        // keep the old segment, new ones use the file as it is now.
        releaseSegment();
        const int own = fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return false;
        m_segment = evbuffer_file_segment_new(own, 0, static_cast<ev_off_t>(m_handle->getSize()),
                                              EVBUF_FS_CLOSE_ON_FREE);
        if (!m_segment) {
            ::close(own);
            return false;
        }
        m_segmentSource = source;
    }
    return m_connection->sendFileRange(m_segment, offset, n);
}

void Upload::releaseSegment()
{
    if (m_segment)
        evbuffer_file_segment_free(m_segment);
    m_segment = nullptr;
    m_segmentSource = -1;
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

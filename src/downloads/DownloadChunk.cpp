/*
 * Binds one download piece to the file chunk that stores its bytes, and keeps a tally of the sizes
 * of all chunks in existence: the constructor adds the chunk's fixed size and the destructor
 * subtracts it. Offset, fill and fullness come from the file chunk.
 */
#include "downloads/DownloadChunk.h"

#include "Log.h"
#include "downloads/Download.h"
#include "virtualfile/VirtualFileChunk.h"

uint64_t DownloadChunk::s_bytesInFlight = 0;

DownloadChunk::DownloadChunk(Download* download, VirtualFileChunk* fileChunk)
    : m_download(download), m_fileChunk(fileChunk), m_size(fileChunk ? fileChunk->getSize() : 0)
{
    ASSERT(download);
    ASSERT(fileChunk);
    s_bytesInFlight += m_size;
}

DownloadChunk::~DownloadChunk()
{
    s_bytesInFlight -= m_size;
}

bool DownloadChunk::write(const void* data, uint64_t length, const timeval& now)
{
    // A refused write returns before addReceived, so the download never counts bytes the chunk
    // rejected.
    if (!m_fileChunk->write(data, length))
        return false;
    // The connection counts its own received bytes as they arrive.
    m_download->addReceived(length, now);
    return true;
}

uint64_t DownloadChunk::getOffset() const
{
    return m_fileChunk->getOffset();
}

uint64_t DownloadChunk::getFill() const
{
    return m_fileChunk->getFill();
}

bool DownloadChunk::isFull() const
{
    return m_fileChunk->isFull();
}

#pragma once

#include <cstdint>

#include <sys/time.h>

class DCConnection;
class Download;
class VirtualFileChunk;

// One piece of a download requested from one peer connection, bound to the virtual file
// chunk that takes its bytes. Owned by its download from createChunk until the download
// finishes or aborts it. The connection and its current chunk point at each other; the
// download manager clears both together.
class DownloadChunk
{
public:
    DownloadChunk(Download* download, VirtualFileChunk* fileChunk);
    virtual ~DownloadChunk();
    DownloadChunk(const DownloadChunk&) = delete;
    DownloadChunk& operator=(const DownloadChunk&) = delete;

    // Appends the bytes at the fill position; false (nothing counted) when they would
    // pass the chunk's size.
    bool write(const void* data, uint64_t length, const timeval& now);

    Download* getDownload() const { return m_download; }
    VirtualFileChunk* getFileChunk() const { return m_fileChunk; }
    DCConnection* getConnection() const { return m_connection; }
    void setConnection(DCConnection* connection) { m_connection = connection; }
    const timeval& getRequestTime() const { return m_requestTime; }
    void setRequestTime(const timeval& time) { m_requestTime = time; }

    uint64_t getSize() const { return m_size; }
    uint64_t getOffset() const;
    uint64_t getFill() const;
    bool isFull() const;

    // The sizes of all chunks that exist, over every download: each holds a buffer of its
    // size until it is done or aborted. Kept as they come and go, so asking costs nothing.
    static uint64_t getBytesInFlight() { return s_bytesInFlight; }

private:
    static uint64_t s_bytesInFlight;

    Download* m_download;
    VirtualFileChunk* m_fileChunk;
    // Fixed when made, so the tally takes back exactly what it was given.
    const uint64_t m_size;
    DCConnection* m_connection = nullptr;
    timeval m_requestTime {0, 0};
};

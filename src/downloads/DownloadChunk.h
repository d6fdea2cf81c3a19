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
    virtual ~DownloadChunk() = default;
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

    uint64_t getSize() const;
    uint64_t getOffset() const;
    uint64_t getFill() const;
    bool isFull() const;

private:
    Download* m_download;
    VirtualFileChunk* m_fileChunk;
    DCConnection* m_connection = nullptr;
    timeval m_requestTime {0, 0};
};

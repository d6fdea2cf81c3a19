#pragma once

#include <cstdint>
#include <memory>

#include <sys/time.h>

#include "SpeedMeter.h"
#include "virtualfile/VirtualFileHandleListener.h"

struct evbuffer_file_segment;
class TTHValue;
class UploadConnection;
class _VirtualFileHandle;

// One running transfer: reads from its virtual-file handle at the read offset and
// hands the bytes to its connection. Made by UploadManager::startUpload, deleted by
// UploadManager::finishUpload. Engine loop only.
class Upload : public VirtualFileHandleListener
{
public:
    // Bytes one step may move. Bytes stored in the data file go to the socket as file
    // ranges (the kernel copies them, nothing is read here); bytes still in memory are
    // copied through a buffer of CopyBlock bytes, allocated once per upload.
    static constexpr uint64_t BlockSize = 0x400000;         // 4 MiB
    static constexpr uint64_t CopyBlock = 0x40000;          // 256 KiB
    // A block stops early above this much unsent output: enough to keep the socket busy
    // until the next write notification, little enough to let other connections run.
    static constexpr uint64_t MaxQueuedOutput = 0x400000;   // 4 MiB
    // New data does not wake a connection that holds this much unsent.
    static constexpr uint64_t WakeLimit = MaxQueuedOutput;

    // Takes over the handle (closed on deletion) and starts reading at start.
    Upload(UploadConnection* connection, _VirtualFileHandle* handle, uint64_t start, uint64_t length,
           bool slotFree, const timeval& startTime);
    ~Upload() override;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Sends up to the allowance (above 0); the bytes sent. Stops early when the next byte
    // is not in the file yet, when the connection holds too much unsent output, or when
    // the file cannot be read or the connection refuses the bytes (it is then closed).
    uint64_t sendBlock(uint64_t allowance);
    bool isFinished() const { return m_sent == m_length; }

    // New data in the file: wake the connection so the next block goes out.
    void onData(VirtualFileChunk* chunk) override;

    uint64_t getSpeed(const timeval& now) const { return m_meter.getSpeed(now); }
    const TTHValue& getTTH() const;
    uint64_t getFileSize() const;
    _VirtualFileHandle* getHandle() const { return m_handle; }
    UploadConnection* getConnection() const { return m_connection; }
    uint64_t getStart() const { return m_start; }
    uint64_t getLength() const { return m_length; }
    uint64_t getSent() const { return m_sent; }
    bool isSlotFree() const { return m_slotFree; }
    const timeval& getStartTime() const { return m_startTime; }

private:
    // Queues n stored bytes from the file offset; false when the connection refused them.
    bool sendStored(uint64_t offset, uint64_t n);
    // Drops the file segment (the connection's output keeps what it still holds).
    void releaseSegment();

    _VirtualFileHandle* m_handle;
    // The data file as a libevent file segment on a descriptor of our own, made on the
    // first stored range, and the descriptor of the file it was made from.
    evbuffer_file_segment* m_segment = nullptr;
    int m_segmentSource = -1;
    std::unique_ptr<char[]> m_copyBuffer;
    SpeedMeter m_meter;
    uint64_t m_start;
    uint64_t m_length;
    bool m_slotFree;
    uint64_t m_sent = 0;
    UploadConnection* m_connection;
    timeval m_startTime;
};

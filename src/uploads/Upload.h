#pragma once

#include <cstdint>

#include <sys/time.h>

#include "SpeedMeter.h"
#include "virtualfile/VirtualFileHandleListener.h"

class TTHValue;
class UploadConnection;
class _VirtualFileHandle;

// One running transfer: reads from its virtual-file handle at the read offset and
// hands the bytes to its connection. Made by UploadManager::startUpload, deleted by
// UploadManager::finishUpload. Engine loop only.
class Upload : public VirtualFileHandleListener
{
public:
    // Bytes one block may move, and the output above which a block stops early.
    static constexpr uint64_t BlockBufferSize = 0x400000;   // 4 MiB
    static constexpr uint64_t MaxQueuedOutput = 20971520;   // 20 MiB
    // New data does not wake a connection that holds this much unsent.
    static constexpr uint64_t WakeLimit = 0xA00000;         // 10 MiB

    // Takes over the handle (closed on deletion) and starts reading at start.
    Upload(UploadConnection* connection, _VirtualFileHandle* handle, uint64_t start, uint64_t length,
           bool slotFree, const timeval& startTime);
    ~Upload() override;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Reads and sends up to the allowance (above 0); the bytes sent. Stops early when the
    // next byte is not in the file yet, when the connection holds too much unsent output,
    // or when the file cannot be read or the connection refuses the bytes (it is then
    // closed).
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
    _VirtualFileHandle* m_handle;
    SpeedMeter m_meter;
    uint64_t m_start;
    uint64_t m_length;
    bool m_slotFree;
    uint64_t m_sent = 0;
    UploadConnection* m_connection;
    timeval m_startTime;
};

#pragma once

#include <cstdint>
#include <string>

#include <sys/time.h>

#include "CList.h"
#include "Path.h"
#include "SpeedMeter.h"
#include "downloads/DownloadInfo.h"

class DownloadChunk;
class _VirtualFileHandle;

// One queued download: its record plus what the scheduler needs, a handle on its virtual
// file through which it asks for chunks, and its chunks in flight. Engine loop only.
class Download : public DownloadInfo
{
public:
    static constexpr int32_t Pause = 0;
    static constexpr int32_t Low = 1;
    static constexpr int32_t Normal = 2;
    static constexpr int32_t High = 3;

    // A download into a data file; an empty data path means "<folder><name>.part".
    Download(const TTHValue& tth, const std::string& name, uint64_t size, const timeval& timeAdded,
             int32_t priority, const Path& folder, const Path& partPath = Path("", Path::File));
    // A download that lives in memory only.
    Download(const TTHValue& tth, const std::string& name, uint64_t size, const timeval& timeAdded,
             int32_t priority);
    ~Download() override;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The next piece to ask a peer for, or none for now; at least `floor` bytes (within
    // the largest chunk size, or `largest` when that is more) when the file has that much
    // to give.
    DownloadChunk* createChunk(uint64_t floor = 0, uint32_t largest = 0);
    // A stream reads the file: chunks follow its position.
    bool isStreamed() const;
    // The chunk is full: the virtual file records it; the chunk is deleted.
    void onChunkDone(DownloadChunk* chunk);
    // The chunk's transfer ended early: a full chunk still counts, any other goes back to
    // the virtual file. The chunk is deleted.
    void abortChunk(DownloadChunk* chunk);

    void addReceived(uint64_t bytes, const timeval& now);
    uint64_t getSpeed(const timeval& now) const;
    uint64_t getDownloaded() const;
    uint64_t getWritten() const;
    size_t getChunkCount() const { return m_chunks.size(); }
    const CList<DownloadChunk>& getChunks() const { return m_chunks; }

    static std::string getPriorityName(int32_t priority);
    // Any other text, the empty one included, is normal.
    static int32_t priorityFromName(const std::string& name);

    bool hasError() const { return m_error; }
    const std::string& getErrorText() const { return m_errorText; }
    // Clears the error and opens the data file again, which also retries storing chunks
    // that failed to store; the error is back when that fails again.
    void clearError();
    // The upkeep handed the chunks that wait for room to the disk again; the error stays
    // until they are stored.
    bool isRetryingStores() const { return m_retryingStores; }
    void setRetryingStores(bool retrying) { m_retryingStores = retrying; }
    int32_t getPriority() const { return m_priority; }
    void setPriority(int32_t priority) { m_priority = priority; }
    int64_t getConnectPassTime() const { return m_connectPassTime; }
    void setConnectPassTime(int64_t seconds) { m_connectPassTime = seconds; }
    _VirtualFileHandle* getHandle() const { return m_handle; }
    // Every byte is in the file (stored on disk for a disk download).
    bool isComplete() const;
    bool isMemoryOnly() const { return m_memoryOnly; }
    const std::string& getSearchId() const { return m_searchId; }
    void setSearchId(const std::string& id) { m_searchId = id; }
    const Path& getDataPath() const { return m_dataPath; }
    // The destructor then leaves the side file, so the download resumes next time.
    void keepSideFile() { m_keepSideFile = true; }
    // Where finishing a complete download stands: DownloadManager::finishDownload takes it
    // through the steps in this order, and a step that waits is resumed by what it waits for.
    enum class FinishStep
    {
        AwaitDurable,    // the side file claims every byte: the flush's outcome calls again
        Rename,          // the file takes its final name
        AwaitNameSave,   // a new name is saved in the list first: the save's outcome calls again
        NameSaveFailed,  // that save failed: the upkeep tick's retry of the lists calls again
        Record,          // completed.xml lists it, the queue drops it, the check starts
    };
    FinishStep getFinishStep() const { return m_finishStep; }
    void setFinishStep(FinishStep step) { m_finishStep = step; }

    // Takes over the virtual file's error, when it has one.
    void takeError();

private:
    void forget(DownloadChunk* chunk);

    bool m_error = false;
    std::string m_errorText;
    SpeedMeter m_speedMeter;
    int32_t m_priority;
    int64_t m_connectPassTime = 0;
    _VirtualFileHandle* m_handle = nullptr;
    bool m_memoryOnly = false;
    std::string m_searchId;
    CList<DownloadChunk> m_chunks;
    Path m_dataPath;
    bool m_keepSideFile = false;
    bool m_retryingStores = false;
    FinishStep m_finishStep = FinishStep::AwaitDurable;
};

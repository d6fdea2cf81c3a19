#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Path.h"
#include "TTHValue.h"

class DiskWorker;
class File;
class OpenDataFiles;
class VirtualFileChunk;

// A file of known size and TTH that fills chunk by chunk, in any order, and can be read
// wherever a complete chunk lies. Backed by a data file on disk (partial or complete) or
// by memory alone. Data-file failures never throw out of here: they set the error flag
// and text. Engine loop only.
class VirtualFile
{
public:
    // Chunks by offset; they never overlap.
    using ChunkMap = std::map<uint64_t, std::unique_ptr<VirtualFileChunk>>;
    // A read-ahead window [first, second) of one reader.
    using Window = std::pair<uint64_t, uint64_t>;

    // Memory only.
    VirtualFile(const TTHValue& tth, uint64_t size);
    // From a data file: a partial file is created when missing, made sparse and resumes
    // from its side file; a complete file is opened read-only, must exist, and is one
    // released chunk. With `openFiles` the data file holds a descriptor only while it is
    // among the ones used last: it is closed when others push it out, opened again when
    // next read or written.
    VirtualFile(const TTHValue& tth, uint64_t size, const Path& path, bool complete,
                OpenDataFiles* openFiles = nullptr);
    // Waits for its work on the disk thread, stores what is full in memory (a partial file
    // saves its side file), then frees all. A file whose side file was dropped waits for
    // nothing and stores nothing: its data file goes next.
    virtual ~VirtualFile();
    VirtualFile(const VirtualFile&) = delete;
    VirtualFile& operator=(const VirtualFile&) = delete;

    // The next chunk to fill, starting the gap search at offset: the oldest returned
    // chunk first. Marked in use. None when the map covers the whole file.
    VirtualFileChunk* getChunkForDownload(uint64_t size, uint64_t offset);
    // A new (not yet entered) chunk at the first uncovered byte at or after offset,
    // wrapping once to 0; none when everything is covered.
    VirtualFileChunk* createGapChunk(uint64_t size, uint64_t offset);
    // A download filled the chunk.
    void onChunkDownloaded(VirtualFileChunk* chunk);
    // A download gives up an unfinished chunk; it keeps its fill and goes out first next.
    void returnChunk(VirtualFileChunk* chunk);

    // Bytes copied at offset: 0 when the byte there is not in a complete chunk (a data file
    // found cut short there forgets it), -1 when the chunk is on disk and the data file is
    // missing or fails.
    int32_t read(uint64_t offset, void* buffer, uint32_t length);
    // Bytes at offset, at most length, that lie in the data file within one stored chunk;
    // 0 when the byte there is in memory, missing, or the data file cannot be opened.
    uint64_t storedRun(uint64_t offset, uint64_t length);
    // Bytes covered without a gap from offset on, by chunks of any state.
    uint64_t available(uint64_t offset) const;
    // Memory-only files: deletes every full chunk outside all windows; their bytes no
    // longer count as downloaded.
    void dropChunksOutsideWindows(const std::vector<Window>& windows);

    enum class RenameResult
    {
        Renamed,
        Taken,    // a file of that name exists: nothing moved, no error
        Failed,   // no data file, or the move failed (the error is set)
    };
    // Moves the data file within its folder to a new name, never over an existing file.
    RenameResult rename(const std::string& newName);
    // Opens the data file again (after an error), clears the error and stores the full
    // chunks that wait in memory. A data file that is gone is made anew only once its
    // stored chunks are forgotten.
    void reopen();
    // Makes the chunks stored since the last call durable: a data flush, then the side
    // file claims them (SideFileClaim decides what). Called on a schedule, so one flush
    // covers many chunks; nothing when nothing new was stored, or while the last flush
    // still runs.
    void saveSideFile();

    // From now on chunks are written on the writer's thread and the data file flushed on
    // the flusher's (the writer's while the flusher does not run), once they run:
    // `onDiskOutcome` hears of each outcome (an error, or the end of a flush). It may
    // close the file.
    void useDiskWorker(DiskWorker* writer, DiskWorker* flusher, std::function<void()> onDiskOutcome);
    // The download is gone: its side file goes (after a flush still running, which would
    // write it again) and nothing more is stored or saved for a restart.
    void dropSideFile();
    // Complete, and the side file lists every byte (no write or flush still runs).
    bool isDurable() const;
    // Bytes of full chunks that the disk thread is writing.
    uint64_t getStoringBytes() const { return m_storingBytes; }

    // The side file's loader enters a chunk already on disk; false (nothing entered) for
    // an empty chunk, one outside the file, or one over a chunk already entered.
    bool addStoredChunk(uint64_t offset, uint64_t size);

    const TTHValue& getTTH() const { return m_tth; }
    uint64_t getSize() const { return m_size; }
    const Path& getPath() const { return m_path; }
    // Backed by a data file that could be opened (else it works as a memory-only file).
    bool hasDataFile() const { return m_hasDataFile; }
    // The data file, opened again when it was closed meanwhile; none for a memory-only
    // file or when the open fails (the error is set then).
    File* getDataFile();
    // Holds a descriptor now.
    bool isDataFileOpen() const { return m_dataFile != nullptr; }
    // Gives the descriptor back; the next use opens the file again. For OpenDataFiles.
    void closeDataFile();
    bool hasError() const { return m_error; }
    // The data file was found deleted or cut short and the stored chunks it no longer
    // holds forgotten; until reopen() no new data file is made, so the error stays for the
    // user to see.
    bool lostStoredChunks() const { return m_dataLost; }
    // Looks, without reading it, whether the data file still holds every stored byte: one
    // that nothing writes or reads (a paused download) shows a loss no other way. False
    // when it was found gone or cut short (the loss is then in the error).
    bool checkDataFile();
    // A chunk write failed and none has worked since: no new chunk should be fetched, as
    // it could only wait in memory.
    bool isStoreFailing() const { return m_storeFailing; }
    const std::string& getErrorText() const { return m_errorText; }
    uint64_t getDownloaded() const { return m_downloaded; }
    uint64_t getWritten() const { return m_written; }
    bool isComplete() const;
    // Full chunks held in memory because storing them failed (not those being written).
    bool hasUnstoredChunks() const;
    const ChunkMap& getChunks() const { return m_chunks; }
    size_t getReturnedCount() const { return m_returned.size(); }
    // Flushes of the data file so far.
    uint64_t getDataFlushCount() const { return m_dataFlushes; }

private:
    // Opens the data file: a complete one read-only, a partial one read-write, created
    // when missing (unless `create` is false) and never truncated; false on failure
    // (logged, the error set).
    bool openDataFile(bool complete, bool create, const char* logPrefix);
    void holdDataFile(std::unique_ptr<File> file);
    // The data file of a partial file was deleted (found missing, or unlinked at a flush):
    // its stored chunks are forgotten, so nothing serves, verifies or completes bytes that
    // are not there, and the side file goes. Sets the error.
    void onDataFileGone();
    // The data file holds only `size` bytes (truncated behind our back): the stored bytes
    // past it are lost, as those of a deleted file.
    void onDataCutShort(uint64_t size);
    // Forgets the stored bytes from `from` on; chunk writes still on their way are taken
    // for lost (their chunks wait in memory) and the side file goes, to be written again
    // with what is left. Sets the error, saying `what` happened.
    void loseStoredFrom(uint64_t from, const std::string& what);
    // The end of the highest stored byte: the data file is never shorter.
    uint64_t storedEnd() const;
    // A write or flush failed: the error is set, and logged unless `failing` says the last
    // one failed too.
    void onDiskError(const std::string& error, bool& failing);
    // A side file that could not be written is written at the next save.
    void afterSideFileWrite(bool written);
    // The chunk holding offset: the one starting there, else the last one before it.
    ChunkMap::const_iterator findHolding(uint64_t offset) const;
    // Writes a full chunk to the data file and releases it; false when the write failed.
    bool storeChunk(VirtualFileChunk* chunk);
    void storeAll();
    // A complete file flushes its data and has its side file claim every byte.
    void claimIfComplete();
    void mergeNeighbours(VirtualFileChunk* chunk);
    void setError(const std::string& text);
    // fsync of the data file; false (and the error set) when it failed.
    bool flushDataFile();
    // What the disk thread shares with the file: its jobs in flight, and whether the file
    // is still there for their outcomes.
    struct DiskLink;
    std::shared_ptr<DiskLink> diskLink();
    bool onDiskThread() const;
    // `job` on the worker's thread, then `outcome` here, only while the file lives.
    void submitDiskJob(DiskWorker& worker, std::function<void()> job, std::function<void()> outcome);
    DiskWorker* flushWorker() const;
    // Hands a full chunk to the disk thread; false when that cannot start (then stored here).
    bool storeOnDiskThread(VirtualFileChunk* chunk, const File& file);
    // `generation`: the data file the chunk was written to; `cutTo`: its size when it was
    // found shorter than what was stored in it, else negative.
    void onStored(VirtualFileChunk* chunk, const std::string& error, int64_t cutTo, uint64_t generation);
    void flushOnDiskThread();
    struct FlushOutcome
    {
        std::string error;
        bool gone = false;      // the data file was unlinked
        int64_t cutTo = -1;     // its size, when shorter than what was stored
        bool written = false;   // the side file was written
    };
    void onFlushed(const FlushOutcome& outcome, uint64_t generation);
    // The file's record of a chunk written to the data file.
    void recordStored(VirtualFileChunk* chunk);

    TTHValue m_tth;
    uint64_t m_size;
    Path m_path;
    std::unique_ptr<File> m_dataFile;
    OpenDataFiles* m_openFiles = nullptr;
    // Made as a partial file: its data file holds received chunks and nothing else.
    bool m_partial = false;
    bool m_hasDataFile = false;
    // A partial data file that is a regular file: its size says how much of it is there
    // (a device's does not).
    bool m_sized = false;
    // Opened read-only: complete, nothing more is written.
    bool m_readOnly = false;
    bool m_error = false;
    std::string m_errorText;
    uint64_t m_downloaded = 0;
    uint64_t m_written = 0;
    ChunkMap m_chunks;
    std::deque<VirtualFileChunk*> m_returned;
    // Chunks were stored that the side file does not list yet.
    bool m_sideFileBehind = false;
    uint64_t m_dataFlushes = 0;
    DiskWorker* m_diskWorker = nullptr;
    DiskWorker* m_flushWorker = nullptr;
    std::function<void()> m_onDiskOutcome;
    std::shared_ptr<DiskLink> m_diskLink;
    uint64_t m_storingBytes = 0;
    bool m_flushing = false;
    bool m_sideFileDropped = false;
    bool m_sideFileFailing = false;
    bool m_dataLost = false;
    bool m_storeFailing = false;
    bool m_flushFailing = false;
    // Counts the data files found gone or cut short: a write or flush of an older one is
    // not stored.
    uint64_t m_dataGeneration = 0;
    // The end of the highest byte the disk thread wrote to this generation's data file,
    // whose outcome may not have reached the loop yet: the file may not be shorter.
    std::shared_ptr<std::atomic<uint64_t>> m_writtenEnd = std::make_shared<std::atomic<uint64_t>>(0);
};

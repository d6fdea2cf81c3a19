#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Path.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "virtualfile/DiskWorker.h"
#include "virtualfile/OpenDataFiles.h"
#include "virtualfile/VirtualFile.h"

class Poller;
class VirtualFileChunk;
class _VirtualFileHandle;

// The open virtual files by TTH, with their handles and the handles that read them as
// streams. A file lives from the first open of its TTH to the close of its last handle.
// Engine loop only.
class VirtualFileManager : public Singleton<VirtualFileManager>
{
public:
    struct FileEntry
    {
        FileEntry();
        ~FileEntry();   // out of line: VirtualFile is incomplete here

        std::unique_ptr<VirtualFile> file;
        // Every handle on the file, in the order they were made.
        std::vector<_VirtualFileHandle*> handles;
        // The streams, in the order they take turns at choosing the next chunk.
        std::list<_VirtualFileHandle*> readers;

        uint32_t handleCount() const { return static_cast<uint32_t>(handles.size()); }
    };

    ~VirtualFileManager() override;

    // A handle on the open file of the TTH, else on a file made from the path (path and
    // flag are ignored when the TTH is open already).
    _VirtualFileHandle* openFile(const TTHValue& tth, uint64_t size, const Path& path, bool complete);
    // The same, but a file that is not open yet lives in memory only.
    _VirtualFileHandle* openMemoryFile(const TTHValue& tth, uint64_t size);
    // A new handle at offset 0 on the same file.
    _VirtualFileHandle* duplicateHandle(_VirtualFileHandle* handle);
    // Deletes the handle; the last handle of a file deletes the file.
    void closeHandle(_VirtualFileHandle* handle);
    // The handle becomes a stream: chunk choice follows its read offset.
    void addReader(_VirtualFileHandle* handle);
    void setReadOffset(_VirtualFileHandle* handle, uint64_t offset);
    // A stream reads the handle's file.
    bool hasReaders(const _VirtualFileHandle* handle) const;

    // The next chunk to download for the handle's file, or none. Starts just ahead of the
    // stream whose turn it is, and grows with how much is covered ahead of it. `floor`
    // (what the source moves in about a second) keeps a caught-up stream from asking one
    // small chunk per round trip; it is capped by `largest`.
    VirtualFileChunk* requestChunk(_VirtualFileHandle* handle, uint32_t largest, uint64_t floor = 0);
    // A download filled the chunk: the handles' listeners hear of it, then the file
    // records (and stores) it.
    void chunkDone(_VirtualFileHandle* handle, VirtualFileChunk* chunk);
    void returnChunk(_VirtualFileHandle* handle, VirtualFileChunk* chunk);

    VirtualFile::RenameResult renameFile(_VirtualFileHandle* handle, const std::string& newName);
    void reopenFile(_VirtualFileHandle* handle);
    // Also tells an open file of the TTH that nothing is kept for a restart any more.
    void deleteSideFile(const TTHValue& tth);
    // Every open file makes what it stored since the last call durable (one data flush and
    // one side-file write per file). The download schedule calls it once a second.
    void saveSideFiles();

    // Chunks are written on a thread of their own from now on, and data files flushed on
    // another (a flush does not hold the writes behind it), and list saves on a third; the
    // outcomes are handled on this loop; stop runs what is left, here. Until start, and after
    // stop, that work is done at once by the caller.
    void startDiskWorker(Poller* loop);
    void stopDiskWorker();
    DiskWorker& getDiskWorker() { return m_diskWorker; }
    DiskWorker& getFlushWorker() { return m_flushWorker; }
    // The download lists' saves: never behind the data of the files.
    DiskWorker& getListWorker() { return m_listWorker; }
    // Full chunks of one file that may wait for a slow disk: no new chunk is handed out
    // while this much waits.
    static constexpr uint64_t DefaultDiskQueueLimit = 64ull << 20;
    void setDiskQueueLimit(uint64_t bytes) { m_diskQueueLimit = bytes; }
    // Hears of a file's disk outcomes (a failed write or flush, a flush done); it may
    // close handles of the file.
    void setDiskListener(std::function<void(const TTHValue&)> listener) { m_diskListener = std::move(listener); }

    size_t openFileCount() const { return m_files.size(); }
    // The data files that hold a descriptor, all files together.
    OpenDataFiles& getOpenDataFiles() { return m_openDataFiles; }
    const FileEntry* findEntry(const TTHValue& tth) const;

private:
    friend class Singleton<VirtualFileManager>;
    VirtualFileManager() = default;

    _VirtualFileHandle* addHandle(FileEntry* entry);
    // Enters a new file; the files of a TTH share the disk thread.
    FileEntry* enter(std::unique_ptr<VirtualFile> file);

    // Before the files: they leave it when they are deleted.
    OpenDataFiles m_openDataFiles;
    std::map<TTHValue, std::unique_ptr<FileEntry>> m_files;
    std::function<void(const TTHValue&)> m_diskListener;
    uint64_t m_diskQueueLimit = DefaultDiskQueueLimit;
    // Declared last: destroyed first, while the files whose outcomes they may still run exist.
    DiskWorker m_diskWorker;
    DiskWorker m_flushWorker;
    DiskWorker m_listWorker;
};

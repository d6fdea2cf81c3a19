#pragma once

#include <cstdint>
#include <string>

#include "Speaker.h"
#include "virtualfile/VirtualFileHandleListener.h"
#include "virtualfile/VirtualFileManager.h"

class Path;
class TTHValue;
class VirtualFile;

// A read position on a virtual file, made and deleted by VirtualFileManager. Its
// listeners hear when a chunk of the file completes.
class _VirtualFileHandle : public Speaker<VirtualFileHandleListener>
{
public:
    // Bytes copied at the read offset, which moves on by as many; 0 when the byte there is
    // not available yet, -1 when the data file could not be read.
    int32_t read(void* buffer, uint32_t length);

    // Bytes at the read offset, at most length, that lie in the data file (see
    // VirtualFile::storedRun); the read offset moves on by as many. For callers that
    // send them from the file themselves.
    uint64_t skipStored(uint64_t length);

    uint64_t getReadOffset() const { return m_readOffset; }
    VirtualFile& getFile() const;
    bool isComplete() const;
    uint64_t getSize() const;
    uint64_t getDownloaded() const;
    uint64_t getWritten() const;
    const TTHValue& getTTH() const;
    const Path& getPath() const;
    bool hasError() const;
    const std::string& getErrorText() const;

private:
    friend class VirtualFileManager;
    explicit _VirtualFileHandle(VirtualFileManager::FileEntry* entry) : m_entry(entry) {}

    VirtualFileManager::FileEntry* m_entry;
    uint64_t m_readOffset = 0;
};

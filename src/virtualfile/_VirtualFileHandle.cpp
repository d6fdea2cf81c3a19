/*
 * Each handle is one reader's position on a VirtualFile, which it reaches through a shared
 * VirtualFileManager entry. Every query is forwarded to that file, and only read and skipStored
 * change the handle's own offset. On a file with no data file, each successful read also trims the
 * file's memory to a window ahead of every reader listed in the entry.
 */
#include "virtualfile/_VirtualFileHandle.h"

#include <algorithm>
#include <vector>

#include "Settings.h"
#include "virtualfile/VirtualFile.h"

int32_t _VirtualFileHandle::read(void* buffer, uint32_t length)
{
    VirtualFile& file = getFile();
    const int32_t r = file.read(m_readOffset, buffer, length);
    if (r <= 0)
        return r;
    // Clamped to the file size, so the offset never passes the end.
    m_readOffset = std::min(m_readOffset + static_cast<uint64_t>(r), file.getSize());
    // A memory-only stream keeps only what its readers still need. With no reader there
    // is no window to keep, and dropping everything would starve the one reading.
    if (!file.hasDataFile() && !m_entry->readers.empty()) {
        const int64_t bufferSize = Settings::getInstance()->get(Settings::IntSetting::DownloadBufferSize);
        // The buffer setting is split evenly among the readers: with 1000000 bytes and 4 readers,
        // each keeps [offset, offset + 250000). A negative setting counts as 0.
        const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(bufferSize, 0)) / m_entry->readers.size();
        std::vector<VirtualFile::Window> windows;
        for (const _VirtualFileHandle* reader : m_entry->readers) {
            const VirtualFile::Window window {reader->m_readOffset, reader->m_readOffset + w};
            // Readers at the same offset share one window, which is listed once.
            if (std::find(windows.begin(), windows.end(), window) == windows.end())
                windows.push_back(window);
        }
        file.dropChunksOutsideWindows(windows);
    }
    return r;
}

uint64_t _VirtualFileHandle::skipStored(uint64_t length)
{
    const uint64_t n = getFile().storedRun(m_readOffset, length);
    m_readOffset += n;
    return n;
}

VirtualFile& _VirtualFileHandle::getFile() const
{
    return *m_entry->file;
}

bool _VirtualFileHandle::isComplete() const
{
    return getFile().isComplete();
}

uint64_t _VirtualFileHandle::getSize() const
{
    return getFile().getSize();
}

uint64_t _VirtualFileHandle::getDownloaded() const
{
    return getFile().getDownloaded();
}

uint64_t _VirtualFileHandle::getWritten() const
{
    return getFile().getWritten();
}

const TTHValue& _VirtualFileHandle::getTTH() const
{
    return getFile().getTTH();
}

const Path& _VirtualFileHandle::getPath() const
{
    return getFile().getPath();
}

bool _VirtualFileHandle::hasError() const
{
    return getFile().hasError();
}

const std::string& _VirtualFileHandle::getErrorText() const
{
    return getFile().getErrorText();
}

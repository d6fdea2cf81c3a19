/*
 * Ties a queued file to its handle from VirtualFileManager. The constructor opens either a disk
 * file or a memory file. createChunk asks the manager for a piece and tracks it in m_chunks;
 * onChunkDone or abortChunk hand the piece back and delete it. After each call that may store
 * data, takeError copies the handle's error into m_error and m_errorText, and clearError reopens
 * the file and reads the error again. The destructor closes the handle, dropping the side file
 * first unless keepSideFile was called.
 */
#include "downloads/Download.h"

#include <algorithm>
#include <array>

#include "Log.h"
#include "Settings.h"
#include "downloads/DownloadChunk.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

namespace {

// downloads.xml and /downloads name the priorities by these texts.
const std::array<const char*, 4> PriorityNames = {"pause", "low", "normal", "high"};

// Path("", File) normalizes to "/": that stands for "no path".
bool isEmptyPath(const Path& path)
{
    // Example: Path("", File) gives "/", whose size is 1, so it counts as empty; "/a" has size 2
    // and does not.
    return path.getPath().size() <= 1;
}

}   // namespace

Download::Download(const TTHValue& tth, const std::string& name, uint64_t size, const timeval& timeAdded,
                   int32_t priority, const Path& folder, const Path& partPath)
    : DownloadInfo(tth, name, size, folder, timeAdded), m_priority(priority), m_dataPath(partPath)
{
    ASSERT(size > 0);
    ASSERT(folder.isDirectory());
    // Example: folder "/dl/" and name "x.iso" give the data path "/dl/x.iso.part".
    if (isEmptyPath(m_dataPath)) {
        m_dataPath = folder;
        m_dataPath.appendFile(name + ".part");
    }
    m_handle = VirtualFileManager::getInstance()->openFile(tth, size, m_dataPath, false);
    // A failure to open the file is recorded at once, so the download shows its error before any
    // chunk is asked for.
    takeError();
}

Download::Download(const TTHValue& tth, const std::string& name, uint64_t size, const timeval& timeAdded,
                   int32_t priority)
    : DownloadInfo(tth, name, size, Path("", Path::Directory), timeAdded), m_priority(priority),
      m_memoryOnly(true), m_dataPath("", Path::File)
{
    ASSERT(size > 0);
    m_handle = VirtualFileManager::getInstance()->openMemoryFile(tth, size);
}

Download::~Download()
{
    // Every chunk must have ended through onChunkDone or abortChunk before the download is
    // destroyed.
    ASSERT(m_chunks.empty());
    VirtualFileManager* files = VirtualFileManager::getInstance();
    // First: a file closed with its side file dropped neither stores nor flushes what
    // waits in memory, as its data file is deleted next.
    if (!m_keepSideFile)
        files->deleteSideFile(getTTH());
    files->closeHandle(m_handle);
}

DownloadChunk* Download::createChunk(uint64_t floor, uint32_t largest)
{
    // The setting is a signed 32-bit maximum; a negative one asks for nothing sensible.
    const int32_t setting = Settings::getInstance()->get(Settings::IntSetting::DownloadMaxChunkSize);
    // A setting of 0 or below yields no chunk, even when largest is set.
    if (setting <= 0)
        return nullptr;
    // Example: a setting of 1048576 and largest 4194304 ask for up to 4194304 bytes; with largest
    // 0 the setting alone is the cap, and floor passes through as the minimum.
    VirtualFileChunk* fileChunk = VirtualFileManager::getInstance()->requestChunk(
        m_handle, std::max(static_cast<uint32_t>(setting), largest), floor);
    if (!fileChunk)
        return nullptr;
    ASSERT(fileChunk->getSize() > 0);
    ASSERT(!fileChunk->isFull());
    auto* chunk = new DownloadChunk(this, fileChunk);
    m_chunks.add(chunk);
    return chunk;
}

bool Download::isStreamed() const
{
    return VirtualFileManager::getInstance()->hasReaders(m_handle);
}

void Download::onChunkDone(DownloadChunk* chunk)
{
    ASSERT(chunk && m_chunks.contains(chunk));
    VirtualFileManager::getInstance()->chunkDone(m_handle, chunk->getFileChunk());
    takeError();
    // forget deletes the chunk, so callers must not touch it after this call.
    forget(chunk);
}

void Download::abortChunk(DownloadChunk* chunk)
{
    ASSERT(chunk && m_chunks.contains(chunk));
    VirtualFileManager* files = VirtualFileManager::getInstance();
    // The last byte may have arrived just before the transfer broke off.
    if (chunk->isFull()) {
        files->chunkDone(m_handle, chunk->getFileChunk());
        takeError();
    } else {
        // An unfilled chunk goes back to the manager, so that it can be requested again.
        files->returnChunk(m_handle, chunk->getFileChunk());
    }
    forget(chunk);
}

void Download::forget(DownloadChunk* chunk)
{
    m_chunks.remove(chunk);
    delete chunk;
}

void Download::takeError()
{
    // Only ever sets the error: a handle without an error leaves an earlier one in place until
    // clearError.
    if (m_handle->hasError()) {
        m_error = true;
        m_errorText = m_handle->getErrorText();
    }
}

void Download::clearError()
{
    // Cleared before the reopen, so that any error takeError reads afterwards comes from the fresh
    // attempt.
    m_error = false;
    m_errorText.clear();
    VirtualFileManager::getInstance()->reopenFile(m_handle);
    takeError();
}

bool Download::isComplete() const
{
    return m_handle->isComplete();
}

void Download::addReceived(uint64_t bytes, const timeval& now)
{
    m_speedMeter.add(static_cast<int64_t>(bytes), now);
}

uint64_t Download::getSpeed(const timeval& now) const
{
    return m_speedMeter.getSpeed(now);
}

uint64_t Download::getDownloaded() const
{
    return m_handle->getDownloaded();
}

uint64_t Download::getWritten() const
{
    return m_handle->getWritten();
}

std::string Download::getPriorityName(int32_t priority)
{
    // Values out of range, for example -1 or 4, are named "normal".
    if (priority < 0 || priority >= static_cast<int32_t>(PriorityNames.size()))
        return PriorityNames[Normal];
    return PriorityNames[static_cast<size_t>(priority)];
}

int32_t Download::priorityFromName(const std::string& name)
{
    // Matching is exact and case-sensitive, so "High" yields normal.
    for (size_t i = 0; i < PriorityNames.size(); ++i) {
        if (name == PriorityNames[i])
            return static_cast<int32_t>(i);
    }
    return Normal;
}

#include "virtualfile/VirtualFileManager.h"

#include <algorithm>

#include "Log.h"
#include "Settings.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"
#include "virtualfile/_VirtualFileHandle.h"

namespace
{
// Without readers a file is fetched from its start in chunks of at least size / 24576.
constexpr uint64_t ChunksPerFile = 24576;
} // namespace

VirtualFileManager::FileEntry::FileEntry() = default;
VirtualFileManager::FileEntry::~FileEntry() = default;

VirtualFileManager::~VirtualFileManager()
{
    for (auto& entry : m_files) {
        for (_VirtualFileHandle* handle : entry.second->handles)
            delete handle;
    }
}

_VirtualFileHandle* VirtualFileManager::addHandle(FileEntry* entry)
{
    auto* handle = new _VirtualFileHandle(entry);
    entry->handles.push_back(handle);
    return handle;
}

VirtualFileManager::FileEntry* VirtualFileManager::enter(std::unique_ptr<VirtualFile> file)
{
    const TTHValue tth = file->getTTH();
    file->useDiskWorker(&m_diskWorker, &m_flushWorker, [this, tth] {
        if (m_diskListener)
            m_diskListener(tth);
    });
    auto entry = std::make_unique<FileEntry>();
    entry->file = std::move(file);
    return m_files.emplace(tth, std::move(entry)).first->second.get();
}

_VirtualFileHandle* VirtualFileManager::openFile(const TTHValue& tth, uint64_t size, const Path& path, bool complete)
{
    auto it = m_files.find(tth);
    if (it != m_files.end())
        return addHandle(it->second.get());
    return addHandle(enter(std::make_unique<VirtualFile>(tth, size, path, complete, &m_openDataFiles)));
}

_VirtualFileHandle* VirtualFileManager::openMemoryFile(const TTHValue& tth, uint64_t size)
{
    auto it = m_files.find(tth);
    if (it != m_files.end())
        return addHandle(it->second.get());
    return addHandle(enter(std::make_unique<VirtualFile>(tth, size)));
}

_VirtualFileHandle* VirtualFileManager::duplicateHandle(_VirtualFileHandle* handle)
{
    ASSERT(handle);
    return addHandle(handle->m_entry);
}

void VirtualFileManager::closeHandle(_VirtualFileHandle* handle)
{
    ASSERT(handle);
    FileEntry* entry = handle->m_entry;
    auto reader = std::find(entry->readers.begin(), entry->readers.end(), handle);
    if (reader != entry->readers.end())
        entry->readers.erase(reader);
    auto own = std::find(entry->handles.begin(), entry->handles.end(), handle);
    ASSERT(own != entry->handles.end());
    entry->handles.erase(own);
    delete handle;
    if (entry->handles.empty()) {
        // The entry goes first: deleting the file stores its chunks, which must not find
        // the registry still pointing at it.
        auto it = m_files.find(entry->file->getTTH());
        ASSERT(it != m_files.end() && it->second.get() == entry);
        std::unique_ptr<FileEntry> gone = std::move(it->second);
        m_files.erase(it);
    }
}

void VirtualFileManager::addReader(_VirtualFileHandle* handle)
{
    ASSERT(handle);
    handle->m_entry->readers.push_back(handle);
}

void VirtualFileManager::setReadOffset(_VirtualFileHandle* handle, uint64_t offset)
{
    ASSERT(handle);
    ASSERT(offset <= handle->getSize());
    handle->m_readOffset = offset;
}

bool VirtualFileManager::hasReaders(const _VirtualFileHandle* handle) const
{
    ASSERT(handle);
    return !handle->m_entry->readers.empty();
}

VirtualFileChunk* VirtualFileManager::requestChunk(_VirtualFileHandle* handle, uint32_t largest, uint64_t floor)
{
    ASSERT(handle);
    FileEntry* entry = handle->m_entry;
    VirtualFile& file = *entry->file;
    Settings* settings = Settings::getInstance();
    int64_t window = settings->get(Settings::IntSetting::DownloadBufferSize);
    uint64_t position = 0;
    if (!entry->readers.empty()) {
        window /= static_cast<int64_t>(entry->readers.size());
        // The streams take turns: each request looks ahead of the next one.
        _VirtualFileHandle* reader = entry->readers.front();
        entry->readers.pop_front();
        entry->readers.push_back(reader);
        position = reader->m_readOffset;
    }
    // A disk slower than the peers: the chunks already here wait for it first. A disk that
    // refuses them (full): nothing more is fetched until a store works, or the rest of the
    // file would pile up in memory.
    if (file.getStoringBytes() >= m_diskQueueLimit || file.isStoreFailing())
        return nullptr;
    const uint64_t covered = file.available(position);
    uint64_t size = largest;
    if (static_cast<int64_t>(covered) < window) {
        uint64_t least = file.getSize() / ChunksPerFile;
        const int64_t minimum = settings->get(Settings::IntSetting::DownloadMinChunkSize);
        if (minimum > 0 && least < static_cast<uint64_t>(minimum))
            least = static_cast<uint64_t>(minimum);
        const auto scaled = static_cast<uint64_t>(static_cast<double>(largest) * (static_cast<double>(covered) / static_cast<double>(window)));
        // A minimum set to 0 on a small file would ask for an empty chunk.
        size = std::max<uint64_t>({scaled, least, std::min<uint64_t>(floor, largest), 1});
    } else if (!file.hasDataFile()) {
        return nullptr;   // memory only: a whole window is ready ahead of this stream
    }
    return file.getChunkForDownload(size, position);
}

void VirtualFileManager::chunkDone(_VirtualFileHandle* handle, VirtualFileChunk* chunk)
{
    ASSERT(handle && chunk);
    FileEntry* entry = handle->m_entry;
    // Every handle hears of it, not only the streams: an upload that reached a missing
    // byte of a file that is still downloading waits for exactly this.
    const std::vector<_VirtualFileHandle*> handles = entry->handles;
    for (_VirtualFileHandle* other : handles) {
        if (std::find(entry->handles.begin(), entry->handles.end(), other) != entry->handles.end())
            other->fire(&VirtualFileHandleListener::onData, chunk);
    }
    entry->file->onChunkDownloaded(chunk);
}

void VirtualFileManager::returnChunk(_VirtualFileHandle* handle, VirtualFileChunk* chunk)
{
    ASSERT(handle && chunk);
    handle->m_entry->file->returnChunk(chunk);
}

VirtualFile::RenameResult VirtualFileManager::renameFile(_VirtualFileHandle* handle, const std::string& newName)
{
    ASSERT(handle);
    return handle->m_entry->file->rename(newName);
}

void VirtualFileManager::reopenFile(_VirtualFileHandle* handle)
{
    ASSERT(handle);
    handle->m_entry->file->reopen();
}

void VirtualFileManager::deleteSideFile(const TTHValue& tth)
{
    auto it = m_files.find(tth);
    if (it != m_files.end())
        it->second->file->dropSideFile();
    else
        VirtualFileSerializer::remove(tth);
}

void VirtualFileManager::saveSideFiles()
{
    for (auto& entry : m_files)
        entry.second->file->saveSideFile();
}

void VirtualFileManager::startDiskWorker(Poller* loop)
{
    m_diskWorker.start(loop);
    m_flushWorker.start(loop);
    m_listWorker.start(loop);
}

void VirtualFileManager::stopDiskWorker()
{
    m_flushWorker.stop();
    m_diskWorker.stop();
    m_listWorker.stop();
}

const VirtualFileManager::FileEntry* VirtualFileManager::findEntry(const TTHValue& tth) const
{
    auto it = m_files.find(tth);
    return it == m_files.end() ? nullptr : it->second.get();
}

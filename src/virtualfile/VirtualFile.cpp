#include "virtualfile/VirtualFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "virtualfile/DiskWorker.h"
#include "virtualfile/OpenDataFiles.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace
{
// The size of a data file that holds fewer than `end` bytes, else -1 (also when the size
// cannot be read: a failing file shows in its reads and writes).
int64_t sizeIfShorter(const File& file, uint64_t end)
{
    const int64_t size = file.getSize();
    return size >= 0 && static_cast<uint64_t>(size) < end ? size : -1;
}
} // namespace

struct VirtualFile::DiskLink
{
    explicit DiskLink(VirtualFile* owner) : file(owner) {}

    // Loop thread only: null once the file is gone, so outcomes find nothing to touch.
    VirtualFile* file;
    // The download was removed and its data file goes: the jobs left write nothing.
    std::atomic<bool> dropped {false};
    std::mutex mutex;
    std::condition_variable idle;
    int jobs = 0;   // given to the disk thread and not finished there
    // A dropped file's chunks, whose buffers a running job may still read; freed with the
    // last job. Under the mutex.
    std::vector<std::unique_ptr<VirtualFileChunk>> parked;
};

VirtualFile::VirtualFile(const TTHValue& tth, uint64_t size) : m_tth(tth), m_size(size) {}

VirtualFile::VirtualFile(const TTHValue& tth, uint64_t size, const Path& path, bool complete,
                         OpenDataFiles* openFiles)
    : m_tth(tth), m_size(size), m_path(path), m_openFiles(openFiles), m_partial(!complete)
{
    const bool opened = openDataFile(complete, true, "VirtualFile::VirtualFile ");
    if (complete) {
        // An empty file has no chunk to hold; it is complete as it is. Without its data file
        // the chunk still stands, so that reads fail instead of waiting for bytes that no
        // download will ever bring.
        if (m_size > 0)
            m_chunks.emplace(0, std::make_unique<VirtualFileChunk>(this, m_size, 0, true));
        m_downloaded = m_size;
        m_written = m_size;
    } else if (opened) {
        VirtualFileSerializer::load(*this);
    }
}

VirtualFile::~VirtualFile()
{
    if (m_diskLink && m_sideFileDropped) {
        // Its data file is deleted next: the jobs left skip their writes, and the loop does
        // not wait for one that runs on a slow disk. The chunks it may read go with the last
        // job.
        m_diskLink->file = nullptr;
        std::lock_guard<std::mutex> lock(m_diskLink->mutex);
        if (m_diskLink->jobs > 0) {
            for (auto& entry : m_chunks)
                m_diskLink->parked.push_back(std::move(entry.second));
            m_chunks.clear();
            m_returned.clear();
        }
    } else if (m_diskLink) {
        // The disk thread may be writing a chunk's buffer: wait for it, then do here what
        // its outcomes would have done.
        {
            std::unique_lock<std::mutex> lock(m_diskLink->mutex);
            m_diskLink->idle.wait(lock, [this] { return m_diskLink->jobs == 0; });
        }
        m_diskLink->file = nullptr;
        m_diskWorker = nullptr;
        m_flushWorker = nullptr;
        for (const auto& entry : m_chunks)
            entry.second->setStoring(false);
        if (m_flushing)
            m_sideFileBehind = true;
        m_flushing = false;
    }
    // A dropped file's bytes are not kept: its data file is deleted next.
    if (!m_sideFileDropped) {
        storeAll();
        saveSideFile();
    }
    m_returned.clear();
    m_chunks.clear();
    closeDataFile();
}

bool VirtualFile::openDataFile(bool complete, bool create, const char* logPrefix)
{
    closeDataFile();
    try {
        if (complete) {
            // Only read: a read-only file (or mount) still uploads, and a file that vanished
            // is an error rather than a new empty one.
            holdDataFile(std::make_unique<File>(m_path.getNativePath(), File::Read, File::Open, File::RegularOnly));
        } else {
            // Made anew only while it holds no stored chunk: an empty file in place of stored
            // chunks would have them read, verified and shared as zeros.
            const bool mayCreate = create && m_written == 0;
            if (mayCreate)
                File::ensureDirectory(m_path.getNativePath());
            auto file = std::make_unique<File>(m_path.getNativePath(), File::Read | File::Write,
                                               mayCreate ? File::Open | File::Create : File::Open);
            // Chunks land anywhere; without holes the file system would fill the space between.
            if (create && !file->setSparse())
                LOG_WARN("Not support sparse files");
            holdDataFile(std::move(file));
        }
        m_hasDataFile = true;
        m_readOnly = complete;
        m_sized = m_partial && File::isRegularFile(m_path.getNativePath());
    } catch (const FileException& e) {
        if (m_partial && e.getErrorCode() == ENOENT && (m_written > 0 || m_dataLost)) {
            onDataFileGone();
            return false;
        }
        if (create)
            m_hasDataFile = false;
        setError(e.getError());
        LOG_ERROR(logPrefix << e.getError());
        return false;
    }
    // Closed for a while (a paused download): it may have been truncated meanwhile.
    if (m_sized) {
        const int64_t cutTo = sizeIfShorter(*m_dataFile, storedEnd());
        if (cutTo >= 0)
            onDataCutShort(static_cast<uint64_t>(cutTo));
    }
    return true;
}

void VirtualFile::onDataFileGone()
{
    closeDataFile();
    m_readOnly = false;
    loseStoredFrom(0, "deleted");
}

void VirtualFile::onDataCutShort(uint64_t size)
{
    // A complete file is open read-only: the chunks fetched again need it writable.
    if (m_readOnly) {
        closeDataFile();
        m_readOnly = false;
    }
    loseStoredFrom(size, "cut short");
}

void VirtualFile::loseStoredFrom(uint64_t from, const std::string& what)
{
    // Writes still on their way were checked against the old file: their chunks wait in
    // memory for the next one.
    ++m_dataGeneration;
    m_writtenEnd = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t lost = 0;
    for (auto it = m_chunks.begin(); it != m_chunks.end();) {
        const VirtualFileChunk& chunk = *it->second;
        if (!chunk.isReleased() || chunk.getEnd() <= from) {
            ++it;
            continue;
        }
        const uint64_t offset = chunk.getOffset();
        const uint64_t end = chunk.getEnd();
        it = m_chunks.erase(it);
        if (offset < from) {
            // Its bytes before the cut are still there.
            m_chunks.emplace(offset, std::make_unique<VirtualFileChunk>(this, from - offset, offset, true));
            lost += end - from;
        } else {
            lost += end - offset;
        }
    }
    m_downloaded -= lost;
    m_written -= lost;
    // The list goes at once (a flush still running writes the old one: the removal goes
    // behind it), and the next save lists what is left.
    m_sideFileBehind = m_written > 0 && !m_sideFileDropped;
    if (m_flushing) {
        const TTHValue tth = m_tth;
        submitDiskJob(*flushWorker(), [tth] { VirtualFileSerializer::remove(tth); }, [] {});
    } else {
        VirtualFileSerializer::remove(m_tth);
    }
    if (lost > 0 || !m_dataLost) {
        setError("Data file " + what + ": the " + std::to_string(lost) + " bytes stored "
                 + (from == 0 ? "in it" : "past its end") + " are downloaded again");
        LOG_ERROR(m_errorText << " (" << m_path.getNativePath() << ")");
    }
    m_error = true;
    m_dataLost = true;
}

uint64_t VirtualFile::storedEnd() const
{
    for (auto it = m_chunks.rbegin(); it != m_chunks.rend(); ++it) {
        if (it->second->isReleased())
            return it->second->getEnd();
    }
    return 0;
}

bool VirtualFile::checkDataFile()
{
    if (!m_sized || !m_hasDataFile || m_dataLost || m_written == 0)
        return true;
    int64_t size = -1;
    if (m_dataFile) {
        if (m_dataFile->isUnlinked()) {
            onDataFileGone();
            return false;
        }
        size = m_dataFile->getSize();
    } else {
        // A stat, not an open: the file keeps no descriptor it was pushed out of.
        size = File::getSizeOf(m_path.getNativePath());
        if (size < 0 && errno == ENOENT) {
            onDataFileGone();
            return false;
        }
    }
    if (size < 0 || static_cast<uint64_t>(size) >= storedEnd())
        return true;
    onDataCutShort(static_cast<uint64_t>(size));
    return false;
}

void VirtualFile::onDiskError(const std::string& error, bool& failing)
{
    setError(error);
    // A full disk fails every try the same way: one line says it.
    if (!failing)
        LOG_ERROR(error << " (" << m_path.getNativePath() << ")");
    failing = true;
}

void VirtualFile::holdDataFile(std::unique_ptr<File> file)
{
    m_dataFile = std::move(file);
    // May close the files used least recently, never this one.
    if (m_openFiles)
        m_openFiles->touch(this);
}

void VirtualFile::closeDataFile()
{
    if (m_openFiles)
        m_openFiles->forget(this);
    m_dataFile.reset();
}

File* VirtualFile::getDataFile()
{
    if (!m_hasDataFile)
        return nullptr;
    if (m_dataFile) {
        if (m_openFiles)
            m_openFiles->touch(this);
        return m_dataFile.get();
    }
    if (!openDataFile(m_readOnly, false, "VirtualFile::open "))
        return nullptr;
    return m_dataFile.get();
}

void VirtualFile::setError(const std::string& text)
{
    m_error = true;
    m_errorText = text;
}

VirtualFileChunk* VirtualFile::getChunkForDownload(uint64_t size, uint64_t offset)
{
    ASSERT(offset <= m_size);
    ASSERT(size > 0);
    VirtualFileChunk* chunk = nullptr;
    if (!m_returned.empty()) {
        chunk = m_returned.front();
        m_returned.pop_front();
    } else {
        chunk = createGapChunk(size, offset);
        if (!chunk)
            return nullptr;
        m_chunks.emplace(chunk->getOffset(), std::unique_ptr<VirtualFileChunk>(chunk));
    }
    chunk->setInUse(true);
    return chunk;
}

VirtualFileChunk* VirtualFile::createGapChunk(uint64_t size, uint64_t offset)
{
    uint64_t p = offset;
    bool wrapped = false;
    auto makeChunk = [&](uint64_t at, uint64_t room) {
        return new VirtualFileChunk(this, std::min(size, room), at, false);
    };
    for (;;) {
        if (p == m_size) {
            if (wrapped)
                return nullptr;
            wrapped = true;
            p = 0;
            if (m_size == 0)
                return nullptr;
        }
        auto c = m_chunks.lower_bound(p);
        if (c == m_chunks.end()) {
            uint64_t q = p;
            if (!m_chunks.empty())
                q = std::max(q, m_chunks.rbegin()->second->getEnd());
            if (q >= m_size) {
                p = m_size;
                continue;
            }
            return makeChunk(q, m_size - q);
        }
        const VirtualFileChunk& next = *c->second;
        if (next.getOffset() == p) {
            p = next.getEnd();
            continue;
        }
        if (c == m_chunks.begin())
            return makeChunk(p, next.getOffset() - p);
        const VirtualFileChunk& before = *std::prev(c)->second;
        if (before.getEnd() == next.getOffset()) {
            p = next.getEnd();   // p lay inside the chunk before
        } else if (before.getEnd() <= p) {
            return makeChunk(p, next.getOffset() - p);
        } else {
            p = before.getEnd();
        }
    }
}

void VirtualFile::onChunkDownloaded(VirtualFileChunk* chunk)
{
    ASSERT(chunk);
    ASSERT(chunk->isFull() && chunk->isInUse() && chunk->getSize() > 0);
    auto it = m_chunks.find(chunk->getOffset());
    ASSERT(it != m_chunks.end() && it->second.get() == chunk);
    chunk->setInUse(false);
    m_downloaded += chunk->getSize();
    // A memory-only file keeps its chunks in memory: nothing to store, merge or save.
    if (!m_hasDataFile)
        return;
    storeChunk(chunk);
    claimIfComplete();
}

void VirtualFile::claimIfComplete()
{
    // The side file stays after completion and then lists every byte: until the finished
    // file is renamed, listed and verified, a restart finds it complete and finishes it.
    if (isComplete() && m_hasDataFile)
        saveSideFile();
}

bool VirtualFile::isComplete() const
{
    // A file with a data path is complete once every byte is stored there; a chunk that
    // failed to store waits in memory and does not count.
    if (m_path.isFile())
        return m_written == m_size;
    return m_downloaded == m_size;
}

bool VirtualFile::hasUnstoredChunks() const
{
    for (const auto& entry : m_chunks) {
        const VirtualFileChunk& chunk = *entry.second;
        if (chunk.isFull() && !chunk.isReleased() && !chunk.isInUse() && !chunk.isStoring())
            return true;
    }
    return false;
}

bool VirtualFile::flushDataFile()
{
    File* file = getDataFile();
    if (!file)
        return false;
    try {
        file->flush();
    } catch (const FileException& e) {
        onDiskError(e.getError(), m_flushFailing);
        return false;
    }
    if (m_partial && file->isUnlinked()) {
        onDataFileGone();
        return false;
    }
    const int64_t cutTo = m_sized ? sizeIfShorter(*file, storedEnd()) : -1;
    if (cutTo >= 0) {
        onDataCutShort(static_cast<uint64_t>(cutTo));
        return false;
    }
    m_flushFailing = false;
    ++m_dataFlushes;
    return true;
}

void VirtualFile::saveSideFile()
{
    if (!m_hasDataFile || !m_sideFileBehind || m_flushing || m_sideFileDropped)
        return;
    if (onDiskThread()) {
        flushOnDiskThread();
        return;
    }
    // Opened first: a data file found cut short then has its lost chunks out of the claim.
    if (!getDataFile())
        return;
    const SideFileClaim claim(*this);
    if (!flushDataFile())
        return;
    m_sideFileBehind = false;
    afterSideFileWrite(claim.afterFlush(true, !m_sideFileFailing));
}

void VirtualFile::afterSideFileWrite(bool written)
{
    if (!written) {
        // A full disk: the next save writes it again, whether the download runs or not.
        m_sideFileFailing = true;
        m_sideFileBehind = true;
        return;
    }
    if (m_sideFileFailing)
        LOG_INFO("Side file written again (" << VirtualFileSerializer::getPath(m_tth) << ")");
    m_sideFileFailing = false;
}

bool VirtualFile::storeChunk(VirtualFileChunk* chunk)
{
    ASSERT(chunk->isFull() && !chunk->isInUse() && !chunk->isReleased() && !chunk->isStoring());
    // Not opened again: the chunk waits in memory as after a failed write.
    File* file = getDataFile();
    if (!file)
        return false;
    if (onDiskThread() && storeOnDiskThread(chunk, *file))
        return true;
    // Every byte stored so far must still be there: a file truncated and then extended by
    // this write would read as zeros where they were.
    const uint64_t held = m_sized ? storedEnd() : 0;
    int64_t cutTo = sizeIfShorter(*file, held);
    if (cutTo < 0) {
        try {
            if (!file->setPosition(chunk->getOffset()))
                throw FileException("Seek failed", 0);
            file->write(chunk->getBuffer(), chunk->getSize());
            // The flush before the next side-file save then waits for little: a second of
            // data written back at once would hold the loop for a long time.
            file->startWriteback(chunk->getOffset(), chunk->getSize());
        } catch (const FileException& e) {
            // The chunk stays in memory (and out of the side file): releasing it would lose
            // its bytes and have the side file claim them on disk. reopen() tries again.
            onDiskError(e.getError(), m_storeFailing);
            return false;
        }
        cutTo = m_sized ? sizeIfShorter(*file, std::max(held, chunk->getEnd())) : -1;
    }
    if (cutTo >= 0) {
        // The chunk waits in memory for the next open.
        onDataCutShort(static_cast<uint64_t>(cutTo));
        return false;
    }
    recordStored(chunk);
    return true;
}

void VirtualFile::recordStored(VirtualFileChunk* chunk)
{
    m_storeFailing = false;
    m_written += chunk->getSize();
    m_sideFileBehind = true;
    chunk->release();
    mergeNeighbours(chunk);
}

void VirtualFile::useDiskWorker(DiskWorker* writer, DiskWorker* flusher, std::function<void()> onDiskOutcome)
{
    m_diskWorker = writer;
    m_flushWorker = flusher;
    m_onDiskOutcome = std::move(onDiskOutcome);
}

bool VirtualFile::onDiskThread() const
{
    return m_diskWorker && m_diskWorker->isStarted() && m_hasDataFile;
}

void VirtualFile::dropSideFile()
{
    m_sideFileDropped = true;
    m_sideFileBehind = false;
    if (m_diskLink)
        m_diskLink->dropped = true;
    bool pending = false;
    if (m_diskLink) {
        std::lock_guard<std::mutex> lock(m_diskLink->mutex);
        pending = m_diskLink->jobs > 0;
    }
    if (!pending || !m_diskWorker || !m_diskWorker->isStarted()) {
        VirtualFileSerializer::remove(m_tth);
        return;
    }
    // Behind the flush already given, which writes the side file first.
    const TTHValue tth = m_tth;
    submitDiskJob(*flushWorker(), [tth] { VirtualFileSerializer::remove(tth); }, [] {});
}

bool VirtualFile::isDurable() const
{
    return isComplete() && !m_sideFileBehind && !m_flushing && m_storingBytes == 0;
}

DiskWorker* VirtualFile::flushWorker() const
{
    return m_flushWorker && m_flushWorker->isStarted() ? m_flushWorker : m_diskWorker;
}

std::shared_ptr<VirtualFile::DiskLink> VirtualFile::diskLink()
{
    if (!m_diskLink)
        m_diskLink = std::make_shared<DiskLink>(this);
    return m_diskLink;
}

void VirtualFile::submitDiskJob(DiskWorker& worker, std::function<void()> job, std::function<void()> outcome)
{
    std::shared_ptr<DiskLink> link = diskLink();
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        ++link->jobs;
    }
    worker.submit(
        [link, job = std::move(job)] {
            // Counted down whatever the job does: the file's destructor waits for it.
            struct Done
            {
                DiskLink& link;
                ~Done()
                {
                    std::vector<std::unique_ptr<VirtualFileChunk>> freed;
                    std::lock_guard<std::mutex> lock(link.mutex);
                    if (--link.jobs == 0)
                        freed.swap(link.parked);
                    link.idle.notify_all();
                }
            } done {*link};
            job();
        },
        [link, outcome = std::move(outcome)] {
            if (link->file)
                outcome();
        });
}

bool VirtualFile::storeOnDiskThread(VirtualFileChunk* chunk, const File& file)
{
    // Its own descriptor: the file may be reopened or closed here meanwhile.
    std::shared_ptr<File> target;
    try {
        target = file.duplicate();
    } catch (const FileException&) {
        return false;   // out of descriptors: write it here
    }
    auto error = std::make_shared<std::string>();
    const uint8_t* bytes = chunk->getBuffer();
    const uint64_t offset = chunk->getOffset();
    const uint64_t size = chunk->getSize();
    chunk->setStoring(true);
    m_storingBytes += size;
    const uint64_t generation = m_dataGeneration;
    const uint64_t held = m_sized ? storedEnd() : 0;
    auto cutTo = std::make_shared<int64_t>(-1);
    // No writeback is started here: the page cache takes the chunk at once, and the flush
    // thread makes it durable later without holding the next write.
    submitDiskJob(
        *m_diskWorker,
        [link = diskLink(), target, error, cutTo, written = m_writtenEnd, sized = m_sized, held, bytes, offset,
         size] {
            if (link->dropped)
                return;
            // As on the loop: every byte stored so far, by the loop's record and by the
            // writes done here since, must still be there.
            const uint64_t before = sized ? std::max(held, written->load()) : 0;
            *cutTo = sizeIfShorter(*target, before);
            if (*cutTo >= 0)
                return;
            try {
                target->writeAt(offset, bytes, static_cast<size_t>(size));
            } catch (const FileException& e) {
                *error = e.getError();
                return;
            }
            if (!sized)
                return;
            *cutTo = sizeIfShorter(*target, std::max(before, offset + size));
            if (*cutTo < 0 && offset + size > written->load())
                written->store(offset + size);
        },
        [this, chunk, error, cutTo, generation] { onStored(chunk, *error, *cutTo, generation); });
    return true;
}

void VirtualFile::onStored(VirtualFileChunk* chunk, const std::string& error, int64_t cutTo, uint64_t generation)
{
    chunk->setStoring(false);
    m_storingBytes -= chunk->getSize();
    if (generation != m_dataGeneration) {
        // Written into a data file that is gone or was cut short: the chunk waits in memory
        // for the next open.
    } else if (cutTo >= 0) {
        onDataCutShort(static_cast<uint64_t>(cutTo));
    } else if (error.empty()) {
        recordStored(chunk);
        claimIfComplete();
    } else {
        // As a failed write here: the chunk waits in memory for reopen().
        onDiskError(error, m_storeFailing);
    }
    // Last: the listener may close the file.
    if (m_onDiskOutcome)
        m_onDiskOutcome();
}

void VirtualFile::flushOnDiskThread()
{
    File* file = getDataFile();
    if (!file)
        return;
    std::shared_ptr<File> target;
    try {
        target = file->duplicate();
    } catch (const FileException& e) {
        setError(e.getError());
        LOG_ERROR(e.getError() << " (" << m_path.getNativePath() << ")");
        return;
    }
    // The flush runs on a thread of its own, beside the chunk writes that go on meanwhile.
    const SideFileClaim claim(*this);
    auto outcome = std::make_shared<FlushOutcome>();
    const bool logFailure = !m_sideFileFailing;
    const bool partial = m_partial;
    const uint64_t generation = m_dataGeneration;
    const uint64_t held = partial ? storedEnd() : 0;
    m_sideFileBehind = false;
    m_flushing = true;
    submitDiskJob(
        *flushWorker(),
        [link = diskLink(), target, outcome, claim, logFailure, partial, sized = m_sized, held,
         written = m_writtenEnd] {
            if (link->dropped)
                return;
            try {
                target->flush();
            } catch (const FileException& e) {
                outcome->error = e.getError();
            }
            // Deleted while open: what was written to it goes with the last descriptor.
            outcome->gone = partial && target->isUnlinked();
            if (outcome->gone)
                return;
            // Truncated: the claim would name bytes that are not there.
            if (sized)
                outcome->cutTo = sizeIfShorter(*target, std::max(held, written->load()));
            if (outcome->cutTo < 0)
                outcome->written = claim.afterFlush(outcome->error.empty(), logFailure);
        },
        [this, outcome, generation] { onFlushed(*outcome, generation); });
}

void VirtualFile::onFlushed(const FlushOutcome& outcome, uint64_t generation)
{
    m_flushing = false;
    const std::string& error = outcome.error;
    if (generation != m_dataGeneration) {
        // It flushed a data file found gone or cut short meanwhile: its lost chunks are
        // forgotten already.
    } else if (outcome.gone) {
        onDataFileGone();
    } else if (outcome.cutTo >= 0) {
        onDataCutShort(static_cast<uint64_t>(outcome.cutTo));
    } else if (error.empty()) {
        m_flushFailing = false;
        ++m_dataFlushes;
        afterSideFileWrite(outcome.written);
        // Chunks stored while the flush ran; a side file refused waits for the next save.
        if (outcome.written)
            claimIfComplete();
    } else {
        // Nothing was claimed: the next save tries again.
        m_sideFileBehind = true;
        onDiskError(error, m_flushFailing);
    }
    if (m_onDiskOutcome)
        m_onDiskOutcome();
}

void VirtualFile::storeAll()
{
    if (!m_hasDataFile)
        return;
    // Merging deletes released chunks only, so these pointers stay valid.
    std::vector<VirtualFileChunk*> pending;
    for (const auto& entry : m_chunks) {
        const VirtualFileChunk& chunk = *entry.second;
        if (chunk.isFull() && !chunk.isReleased() && !chunk.isInUse() && !chunk.isStoring())
            pending.push_back(entry.second.get());
    }
    for (VirtualFileChunk* chunk : pending)
        storeChunk(chunk);
}

void VirtualFile::mergeNeighbours(VirtualFileChunk* chunk)
{
    auto it = m_chunks.find(chunk->getOffset());
    ASSERT(it != m_chunks.end() && it->second.get() == chunk);
    auto joins = [](const VirtualFileChunk& c) { return !c.isInUse() && c.isFull() && c.isReleased(); };
    auto first = it;
    auto last = std::next(it);
    if (it != m_chunks.begin()) {
        auto previous = std::prev(it);
        if (joins(*previous->second) && previous->second->getEnd() == chunk->getOffset())
            first = previous;
    }
    if (last != m_chunks.end() && joins(*last->second) && last->second->getOffset() == chunk->getEnd())
        ++last;
    if (std::distance(first, last) < 2)
        return;
    std::vector<VirtualFileChunk*> parts;
    for (auto i = first; i != last; ++i)
        parts.push_back(i->second.release());
    m_chunks.erase(first, last);
    auto merged = std::make_unique<VirtualFileChunk>(parts);
    const uint64_t offset = merged->getOffset();
    m_chunks.emplace(offset, std::move(merged));
}

void VirtualFile::returnChunk(VirtualFileChunk* chunk)
{
    ASSERT(chunk);
    ASSERT(!chunk->isFull() && chunk->isInUse());
    auto it = m_chunks.find(chunk->getOffset());
    ASSERT(it != m_chunks.end() && it->second.get() == chunk);
    chunk->setInUse(false);
    m_returned.push_back(chunk);
}

VirtualFile::ChunkMap::const_iterator VirtualFile::findHolding(uint64_t offset) const
{
    auto it = m_chunks.upper_bound(offset);
    if (it == m_chunks.begin())
        return m_chunks.end();
    return std::prev(it);
}

int32_t VirtualFile::read(uint64_t offset, void* buffer, uint32_t length)
{
    auto it = findHolding(offset);
    if (it == m_chunks.end())
        return 0;
    const VirtualFileChunk& chunk = *it->second;
    if (!chunk.isFull() || offset >= chunk.getEnd())
        return 0;
    const uint64_t wanted = std::min<uint64_t>(length, std::numeric_limits<int32_t>::max());
    if (!chunk.isReleased()) {
        const uint64_t k = std::min(wanted, chunk.getEnd() - offset);
        return static_cast<int32_t>(chunk.read(buffer, offset - chunk.getOffset(), k));
    }
    // A released chunk's bytes are on disk: no data file is an error, never "not there
    // yet". Opened again, the file may be found cut short, and the chunk forgotten.
    File* file = getDataFile();
    if (!file)
        return -1;
    it = findHolding(offset);
    if (it == m_chunks.end() || !it->second->isReleased() || offset >= it->second->getEnd())
        return 0;
    const uint64_t k = std::min(wanted, it->second->getEnd() - offset);
    try {
        if (!file->setPosition(offset))
            throw FileException("Seek failed", 0);
        size_t n = static_cast<size_t>(k);
        file->read(buffer, n);
        if (n < k && !m_sized)
            throw FileException("File is shorter than expected", 0);
        if (n < k) {
            // The file ends before the chunk: it was truncated, and the bytes it lacks are
            // fetched again rather than served as missing.
            uint64_t end = offset + n;
            const int64_t size = file->getSize();
            if (size >= 0)
                end = std::min(end, static_cast<uint64_t>(size));
            onDataCutShort(end);
        }
        return static_cast<int32_t>(n);
    } catch (const FileException& e) {
        setError(e.getError());
        LOG_ERROR(e.getError());
        return -1;
    }
}

uint64_t VirtualFile::storedRun(uint64_t offset, uint64_t length)
{
    auto it = findHolding(offset);
    if (it == m_chunks.end() || !it->second->isReleased() || offset >= it->second->getEnd())
        return 0;
    File* file = getDataFile();
    if (!file)
        return 0;
    // Opened again, the file may have been found cut short and the chunk forgotten.
    it = findHolding(offset);
    if (it == m_chunks.end() || !it->second->isReleased() || offset >= it->second->getEnd())
        return 0;
    const uint64_t n = std::min(length, it->second->getEnd() - offset);
    // The caller sends these bytes straight from the file: one truncated meanwhile is
    // found here, before the reader gets less than was stored.
    const int64_t cutTo = m_sized ? sizeIfShorter(*file, offset + n) : -1;
    if (cutTo >= 0) {
        onDataCutShort(static_cast<uint64_t>(cutTo));
        return 0;
    }
    return n;
}

uint64_t VirtualFile::available(uint64_t offset) const
{
    auto it = findHolding(offset);
    if (it == m_chunks.end() || offset >= it->second->getEnd())
        return 0;
    uint64_t total = it->second->getEnd() - offset;
    uint64_t end = it->second->getEnd();
    for (++it; it != m_chunks.end() && it->second->getOffset() == end; ++it) {
        total += it->second->getSize();
        end = it->second->getEnd();
    }
    return total;
}

void VirtualFile::dropChunksOutsideWindows(const std::vector<Window>& windows)
{
    ASSERT(!m_hasDataFile);
    for (auto it = m_chunks.begin(); it != m_chunks.end();) {
        const VirtualFileChunk& chunk = *it->second;
        bool keep = !chunk.isFull();
        for (const Window& w : windows) {
            if (keep)
                break;
            keep = (chunk.getOffset() >= w.first && chunk.getOffset() < w.second)
                || (chunk.getEnd() > w.first && chunk.getEnd() < w.second);
        }
        if (keep) {
            ++it;
            continue;
        }
        // Dropped bytes are missing again: a reader that seeks back gets them fetched anew.
        m_downloaded -= chunk.getSize();
        it = m_chunks.erase(it);
    }
}

VirtualFile::RenameResult VirtualFile::rename(const std::string& newName)
{
    if (!m_hasDataFile)
        return RenameResult::Failed;
    Path target = m_path.getParent();
    target.appendFile(newName);
    if (target.getNativePath() == m_path.getNativePath())
        return RenameResult::Renamed;
    try {
        closeDataFile();
        const bool moved = File::renameNoReplace(m_path.getNativePath(), target.getNativePath());
        if (moved)
            m_path = target;
        // Only complete files are renamed: they are read, never written again.
        m_readOnly = true;
        holdDataFile(std::make_unique<File>(m_path.getNativePath(), File::Read, File::Open));
        return moved ? RenameResult::Renamed : RenameResult::Taken;
    } catch (const FileException& e) {
        LOG_ERROR("VirtualFile::Rename(" << m_path.getNativePath() << ") " << e.getError());
        setError(e.getError());
        // Keep the data file where it still is, or chunks completed from now on would have
        // no file to go to.
        if (!m_dataFile && File::exists(m_path.getNativePath())) {
            m_readOnly = false;
            try {
                holdDataFile(std::make_unique<File>(m_path.getNativePath(), File::Read | File::Write, File::Open));
            } catch (const FileException&) {
                closeDataFile();
            }
        }
        return RenameResult::Failed;
    }
}

void VirtualFile::reopen()
{
    if (!m_path.isFile())
        return;   // memory only: there is no data file to open
    m_error = false;
    m_errorText.clear();
    // The user has seen that the chunks were lost: a new data file may start.
    m_dataLost = false;
    // Chunks that still wait in memory for their write need a writable file: a file is
    // complete (and opened read-only) only once every byte is stored.
    if (!openDataFile(isComplete(), true, "VirtualFile::VirtualFile "))
        return;
    // Chunks that could not be stored before (a full disk) get their next chance here.
    storeAll();
    claimIfComplete();
}

bool VirtualFile::addStoredChunk(uint64_t offset, uint64_t size)
{
    // A side file may be damaged or belong to an older data file: a chunk outside the file
    // or over another one would break the map (chunks never overlap) and serve wrong bytes.
    if (size == 0 || offset >= m_size || size > m_size - offset)
        return false;
    auto next = m_chunks.lower_bound(offset);
    if (next != m_chunks.end() && next->first < offset + size)
        return false;
    if (next != m_chunks.begin() && std::prev(next)->second->getEnd() > offset)
        return false;
    m_chunks.emplace(offset, std::make_unique<VirtualFileChunk>(this, size, offset, true));
    m_downloaded += size;
    m_written += size;
    return true;
}

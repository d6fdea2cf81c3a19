#include "downloads/DownloadManager.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include <event2/event.h>

#include "CallbackGuard.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TimeVal.h"
#include "Tracker.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "downloads/SameNameCheckTask.h"
#include "downloads/VerifyDownloadTask.h"
#include "netcore/ClientManager.h"
#include "search/Search.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"
#include "virtualfile/_VirtualFileHandle.h"

using IntSetting = Settings::IntSetting;

namespace {

bool isZero(const timeval& time)
{
    return time.tv_sec == 0 && time.tv_usec == 0;
}

}   // namespace

DownloadManager::DownloadManager()
    : m_queue(&m_sources)
{
    UploadManager::getInstance()->addListener(this);
    finishLoadedDownloads();
}

DownloadManager::~DownloadManager()
{
    stop();
    if (UploadManager* uploads = UploadManager::peekInstance())
        uploads->removeListener(this);
    // Only tests tear the manager down; the queue stays on disk with its side files, as
    // after a restart.
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        while (download->getChunkCount() > 0) {
            DownloadChunk* chunk = *download->getChunks().begin();
            if (DCConnection* connection = chunk->getConnection())
                connection->setCurrentChunk(nullptr);
            download->abortChunk(chunk);
        }
        download->keepSideFile();
        delete download;
    }
}

timeval DownloadManager::now() const
{
    return m_poller ? m_poller->now() : Poller::getTime();
}

HubClient& DownloadManager::getHub() const
{
    auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    return *hub;
}

void DownloadManager::start(Poller* poller, const timeval& passInterval)
{
    ASSERT(poller);
    // A second start replaces the first timer rather than leaking it.
    if (m_timer)
        m_poller->removeTimer(m_timer);
    m_poller = poller;
    m_timer = poller->addTimer(passInterval, &DownloadManager::onTimer, this);
    if (!m_timer)
        LOG_ERROR("Download manager: no scheduling timer");
    m_verifyOnTick = true;
    VirtualFileManager::getInstance()->setDiskListener([](const TTHValue& tth) {
        if (DownloadManager* manager = DownloadManager::peekInstance())
            manager->onDiskOutcome(tth);
    });
    // Checks cut short by the last stop never reported back: the side files that mark
    // their downloads have them checked again.
    m_verifying.clear();
    restoreSources();
}

void DownloadManager::stop()
{
    if (!m_poller)
        return;
    if (m_timer)
        m_poller->removeTimer(m_timer);
    m_timer = nullptr;
    m_poller = nullptr;
    m_passPosted = false;
    VirtualFileManager::getInstance()->saveSideFiles();
    saveSourcesCache();
    m_queue.save();
    m_completed.save();
}

void DownloadManager::onTimer(int, short, void* arg)
{
    auto* manager = static_cast<DownloadManager*>(arg);
    // Side files follow the stored chunks once a second rather than after every chunk: one
    // data flush then covers all the chunks stored in that second.
    VirtualFileManager::getInstance()->saveSideFiles();
    manager->m_queue.getStore().syncJournal();
    try {
        if (manager->m_verifyOnTick)
            manager->verifyUnverified();
        manager->checkDataFiles();
        // A full disk rarely frees up within a second: try every few seconds.
        if (++manager->m_ticks % RetryStoreTicks == 0) {
            manager->retryFailedStores();
            // Lists whose last save failed (a full or read-only disk) try again.
            manager->m_queue.getStore().flush();
            manager->m_completed.getStore().flush();
            manager->resumeNameSaves();
        }
    } catch (const Exception& e) {
        LOG_ERROR("Download upkeep failed: " << e.getError());
    }
    manager->runScheduledPass();
}

// Entry from the loop: nothing may unwind into libevent.
void DownloadManager::runScheduledPass()
{
    try {
        scheduleAll();
    } catch (const Exception& e) {
        LOG_ERROR("Download schedule failed: " << e.getError());
    }
}

Download* DownloadManager::findDownload(const TTHValue& tth) const
{
    return m_queue.find(tth);
}

DownloadInfo* DownloadManager::findCompletedDownload(const TTHValue& tth) const
{
    return m_completed.find(tth);
}

void DownloadManager::removeCompletedDownload(const TTHValue& tth)
{
    DownloadInfo* info = m_completed.find(tth);
    if (!info)
        return;
    m_completed.remove(info);
    delete info;
}

size_t DownloadManager::getSourceCount(const TTHValue& tth) const
{
    return m_sources.getSourceCount(tth);
}

uint64_t DownloadManager::getDownloadSpeed()
{
    return m_speedMeter.getSpeed(now());
}

bool DownloadManager::isOnlineSource(const std::string& nick) const
{
    ASSERT(!nick.empty());
    return m_sources.isOnline(nick);
}

bool DownloadManager::isKnownSource(const std::string& nick) const
{
    ASSERT(!nick.empty());
    return m_sources.isSource(nick);
}

// ---- Scheduling -------------------------------------------------------------------

void DownloadManager::scheduleAll()
{
    // A step may add sources or requests but never reorders the queue.
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        // The stream download stays queued once complete, while it is read; a disk
        // download only while it cannot be moved to its name (paused with the error).
        if (download->isComplete())
            continue;
        if (download->getPriority() == Download::Pause)
            break;
        // One download that fails (out of memory for a huge one, say) must not starve
        // every download behind it.
        try {
            scheduleDownload(download);
        } catch (...) {
            LOG_ERROR("Scheduling download " << download->getTTH().toBase32() << " failed: " << currentExceptionText());
        }
    }
}

void DownloadManager::scheduleDownload(Download* download)
{
    HubClient& hub = getHub();
    if (download->getSearchId().empty()) {
        searchSources(download);
        return;
    }
    takeSearchResults(download, hub);
    if (m_sources.getSourceCount(download->getTTH()) == 0)
        return;
    connectSources(download, hub, static_cast<int64_t>(now().tv_sec));
    requestChunks(download);
}

void DownloadManager::takeSearchResults(Download* download, HubClient& hub)
{
    const std::string ownNick = hub.getNick();
    for (const SearchResult& result : SearchManager::getInstance()->takeResults(download->getSearchId(), 0)) {
        // The hub strips the target of the answers it relays to us, so one that still
        // names our nick came some other way; without a hub nick this skips the answers
        // that carry no target. A nickless answer can be no source.
        if (result.getTargetNick() == ownNick || result.getNick().empty())
            continue;
        // Only an answer for this very file, and not one under our own nick, is a source.
        if (result.getTTH() != download->getTTH() || result.getNick() == ownNick)
            continue;
        m_sources.addSource(download->getTTH(), result.getNick());
    }
}

void DownloadManager::connectSources(Download* download, HubClient& hub, int64_t seconds)
{
    const int64_t last = download->getConnectPassTime();
    if (last != 0 && seconds - last <= ConnectPassSpacing)
        return;
    download->setConnectPassTime(seconds);
    int budget = MaxConnectRequests;
    auto* dc = dynamic_cast<DCClient*>(ClientManager::getInstance()->getClient("DCClient"));
    const size_t count = m_sources.getSourceCount(download->getTTH());
    for (size_t i = 0; i < count && budget > 0; ++i) {
        const std::string nick = m_sources.getNextSource(download->getTTH());
        // Passive like us: no request can bring a connection about.
        if (m_sources.isOnline(nick) || hub.isUnreachablePeer(nick))
            continue;
        --budget;
        if (!hub.requestConnection(nick)) {
            // The hub took none (we are not on it yet): the pass is still to come.
            if (budget == MaxConnectRequests - 1)
                download->setConnectPassTime(last);
            break;
        }
        m_sources.noteAsked(nick);
        // Passive: the source answers with a $ConnectToMe that the peer client must let through.
        if (hub.getMode() != HubClient::Active && dc)
            dc->expectConnect(nick);
    }
}

void DownloadManager::requestChunks(Download* download)
{
    Settings* settings = Settings::getInstance();
    for (;;) {
        const int32_t slots = settings->get(IntSetting::DownloadSlots);
        if (slots != 0 && static_cast<int64_t>(m_sources.getBusyCount()) >= slots)
            return;
        DCConnection* connection = m_sources.getIdleConnection(download->getTTH());
        if (!connection)
            return;
        ASSERT(!connection->getCurrentChunk());
        // About a second of what this source delivers, so that the request round trip
        // stays a small part of each chunk.
        uint64_t floor = connection->getRequestFloor();
        const uint32_t largest = farSourceChunk(download, *connection);
        floor = std::max<uint64_t>(floor, largest);
        DownloadChunk* chunk = download->createChunk(floor, largest);
        if (!chunk)
            return;
        const timeval clock = now();
        chunk->setRequestTime(clock);
        const int64_t limit = settings->get(Settings::Int64Setting::DownloadSpeed);
        if (limit <= 0) {
            m_rateGate = clock;
        } else {
            const auto perSecond = static_cast<uint64_t>(limit);
            if (download->getPriority() != Download::High) {
                if (!canRequestChunk(chunk->getSize(), perSecond)) {
                    download->abortChunk(chunk);
                    return;
                }
            } else if (isZero(m_rateGate)) {
                m_rateGate = clock;
            }
            advanceRateGate(chunk->getSize(), perSecond);
        }
        chunk->setConnection(connection);
        connection->requestChunk(chunk);
        m_sources.setBusy(connection);
    }
}

// A source far away idles for a round trip after each chunk while our next request
// travels: its chunks carry many round trips of what it delivers, beyond the largest
// chunk size when need be. Not while a stream reads the file (a seek must not wait
// behind a long chunk), and within a bound on the bytes of all chunks in flight, which
// each hold a buffer of their size.
uint32_t DownloadManager::farSourceChunk(Download* download, DCConnection& connection)
{
    const int64_t roundTrip = connection.getRoundTrip();
    const uint64_t rate = connection.getRequestFloor();
    if (roundTrip <= 0 || rate == 0 || download->isStreamed())
        return 0;
    const double wanted = static_cast<double>(rate) * static_cast<double>(roundTrip) / 1e6 * FarChunkRoundTrips;
    const uint64_t inFlight = DownloadChunk::getBytesInFlight();
    if (inFlight >= FarChunkBudget)
        return 0;
    return static_cast<uint32_t>(std::min<double>({wanted, static_cast<double>(FarChunkLimit),
                                                   static_cast<double>(FarChunkBudget - inFlight)}));
}

bool DownloadManager::canRequestChunk(uint64_t size, uint64_t limit)
{
    const timeval clock = now();
    if (isZero(m_rateGate)) {
        m_rateGate = clock;
        return true;
    }
    const int64_t passed = timevalToMicros(clock) - timevalToMicros(m_rateGate);
    if (passed < 0)
        return false;
    if (static_cast<double>(m_speedMeter.getSpeed(clock)) > RateGateFactor * static_cast<double>(limit))
        return false;
    return static_cast<double>(size) / static_cast<double>(limit) <= static_cast<double>(passed) / 1e6;
}

void DownloadManager::advanceRateGate(uint64_t size, uint64_t limit)
{
    const double seconds = static_cast<double>(size) / static_cast<double>(limit);
    m_rateGate = timevalFromMicros(timevalToMicros(m_rateGate) + static_cast<int64_t>(seconds * 1e6));
}

void DownloadManager::searchSources(Download* download)
{
    HubClient& hub = getHub();
    const bool urgent = download->getPriority() == Download::High;
    SearchManager* searches = SearchManager::getInstance();
    std::string id;
    if (hub.getMode() == HubClient::Active) {
        auto* udp = dynamic_cast<UDPClient*>(ClientManager::getInstance()->getClient("UDPClient"));
        ASSERT(udp);
        id = searches->searchTTHActive(download->getTTH(), hub.getExternalIp(), udp->getPort(), urgent);
    } else {
        id = searches->searchTTHPassive(download->getTTH(), hub.getNick(), urgent);
    }
    download->setSearchId(id);
}

// ---- Peer connections and chunks --------------------------------------------------

void DownloadManager::addSourceConnection(DCConnection* connection)
{
    ASSERT(connection);
    const std::string& nick = connection->getRemoteNick();
    ASSERT(!nick.empty());
    if (m_sources.isOnline(nick))
        return;
    m_sources.addConnection(connection);
    // Its first chunk goes out now, not on the next one-second pass.
    postSchedulePass();
}

void DownloadManager::removeSourceConnection(DCConnection* connection)
{
    ASSERT(connection);
    const std::string& nick = connection->getRemoteNick();
    if (nick.empty() || m_sources.getConnection(nick) != connection)
        return;
    if (DownloadChunk* chunk = connection->getCurrentChunk())
        abortChunk(chunk);
    // The abort may have finished the download, and with it unregistered the nick.
    if (m_sources.getConnection(nick) == connection)
        m_sources.removeConnection(connection);
}

void DownloadManager::abortChunk(DownloadChunk* chunk)
{
    ASSERT(chunk && chunk->getDownload());
    Download* download = chunk->getDownload();
    if (DCConnection* connection = chunk->getConnection())
        connection->setCurrentChunk(nullptr);
    chunk->setConnection(nullptr);
    download->abortChunk(chunk);
    // A chunk whose last byte had arrived counts as done, and may have been the last one.
    afterChunk(download);
}

void DownloadManager::onChunkComplete(DownloadChunk* chunk)
{
    ASSERT(chunk && chunk->getDownload() && chunk->getConnection());
    Download* download = chunk->getDownload();
    DCConnection* connection = chunk->getConnection();
    connection->setCurrentChunk(nullptr);
    chunk->setConnection(nullptr);
    const std::string& nick = connection->getRemoteNick();
    if (m_sources.getConnection(nick) == connection && !m_sources.isIdle(nick))
        m_sources.setIdle(connection);

    const timeval clock = now();
    const timeval taken = timevalFromMicros(timevalToMicros(clock) - timevalToMicros(chunk->getRequestTime()));
    LOG_DEBUG("Download " << taken.tv_sec << "." << std::setw(6) << std::setfill('0') << taken.tv_usec
                          << std::setfill(' ') << "|" << chunk->getSize() << "|"
                          << chunk->getOffset() << "|" << download->getTTH().toBase32() << "|"
                          << download->getFolder().getNativePath());
    const auto size = static_cast<int64_t>(chunk->getSize());
    if (auto* statistic = dynamic_cast<StatisticClient*>(ClientManager::getInstance()->getClient("StatisticClient")))
        statistic->addReceived(size);
    m_speedMeter.add(size, clock);
    download->onChunkDone(chunk);
    afterChunk(download);
    postSchedulePass();
}

// The pass runs on the next loop turn, not inside the peer connection's data callback: a
// chunk requested from there could take the address of the one just deleted, and the
// connection would take it for the chunk it has just finished.
void DownloadManager::postSchedulePass()
{
    // Stopped: the engine's clients may be going away, so nothing is scheduled.
    if (!m_poller || m_passPosted)
        return;
    m_passPosted = true;
    struct PassTask : Poller::Task
    {
        void run() override
        {
            if (DownloadManager* manager = DownloadManager::peekInstance()) {
                manager->m_passPosted = false;
                if (manager->m_poller)
                    manager->runScheduledPass();
            }
        }
    };
    m_poller->post(new PassTask);
}

void DownloadManager::afterChunk(Download* download)
{
    if (download->hasError())
        m_queue.setPriority(download, Download::Pause);
    if (download->isComplete() && !download->isMemoryOnly())
        finishDownload(download);
}

void DownloadManager::onDiskOutcome(const TTHValue& tth)
{
    Download* download = m_queue.find(tth);
    if (download && !download->isMemoryOnly()) {
        download->takeError();   // a failed write or flush, a data file found deleted
        if (download->isRetryingStores())
            afterStoreRetry(download);
        else
            afterChunk(download);
    }
    // A chunk left the disk queue: a source held back while that queue was full asks for
    // its next chunk now rather than at the next tick.
    postSchedulePass();
}

void DownloadManager::finishDownload(Download* download)
{
    using Step = Download::FinishStep;
    const TTHValue tth = download->getTTH();
    for (;;) {
        switch (download->getFinishStep()) {
        case Step::AwaitDurable:
            if (!download->getHandle()->getFile().isDurable())
                return;
            download->setFinishStep(Step::Rename);
            break;
        case Step::Rename:
            switch (moveToFinalName(download)) {
            case Move::Moved:
                download->setFinishStep(Step::Record);
                break;
            case Move::Waiting:
                download->setFinishStep(Step::AwaitNameSave);
                awaitNameSave(download);
                return;
            case Move::Failed:
                // Paused; the next try starts over.
                download->setFinishStep(Step::AwaitDurable);
                download->takeError();
                LOG_ERROR("Download " << tth.toBase32() << ": cannot rename " << download->getDataPath().getNativePath());
                m_queue.setPriority(download, Download::Pause);
                return;
            }
            break;
        case Step::AwaitNameSave:
        case Step::NameSaveFailed:
            return;
        case Step::Record: {
            const auto sourceCount = static_cast<uint32_t>(m_sources.getSourceCount(tth));
            const timeval taken =
                timevalFromMicros(timevalToMicros(Poller::getTime()) - timevalToMicros(download->getTimeAdded()));
            auto* info = new DownloadInfo(tth, download->getName(), download->getSize(), download->getFolder(), now(),
                                          DownloadInfo::Status::VerifyingDownload);
            m_completed.add(info);
            dropFinished(download);
            startVerify(*info, sourceCount, taken);
            return;
        }
        }
    }
}

DownloadManager::Move DownloadManager::moveToFinalName(Download* download)
{
    VirtualFileManager* files = VirtualFileManager::getInstance();
    Path wanted = download->getFolder();
    wanted.appendFile(download->getName());
    if (download->getHandle()->getPath().getNativePath() == wanted.getNativePath())
        return Move::Moved;   // renamed before a restart
    // Never over a file of the same name that appeared since the download was added: the
    // next free name instead, recorded before the move so that a restart finds the file.
    for (int attempt = 0; attempt < MaxRenameAttempts; ++attempt) {
        const std::string name = getUniqueName(download->getFolder(), download->getName(), false);
        if (name != download->getName()) {
            download->setName(name);
            // Written whole, which is flushed to the disk itself before the move: a
            // journal record reaches it only on the next upkeep tick.
            m_queue.getStore().changed();
        }
        if (!m_queue.getStore().isStored())
            return Move::Waiting;
        switch (files->renameFile(download->getHandle(), name)) {
        case VirtualFile::RenameResult::Renamed:
            return Move::Moved;
        case VirtualFile::RenameResult::Failed:
            return Move::Failed;
        case VirtualFile::RenameResult::Taken:
            break;   // taken between the look and the move
        }
    }
    return Move::Failed;
}

void DownloadManager::awaitNameSave(Download* download)
{
    // The name is on disk before the file takes it; the loop goes on meanwhile. A failed
    // save is tried again on the upkeep tick.
    const TTHValue tth = download->getTTH();
    m_queue.getStore().whenStored([tth](bool stored) {
        DownloadManager* manager = DownloadManager::peekInstance();
        Download* waiting = manager ? manager->m_queue.find(tth) : nullptr;
        if (!waiting)
            return;   // deleted meanwhile
        if (!stored) {
            // Waiting again at once would be answered at once, and again: the upkeep
            // tick resumes it behind its retry of the lists.
            waiting->setFinishStep(Download::FinishStep::NameSaveFailed);
            return;
        }
        // From the top: the file may have failed meanwhile.
        waiting->setFinishStep(Download::FinishStep::AwaitDurable);
        manager->afterChunk(waiting);
    });
}

void DownloadManager::whenListsStored(std::function<void(bool stored)> done)
{
    // Both lists in turn: the second is asked only once the first is stored, so a change
    // made meanwhile is waited for too.
    m_queue.getStore().whenStored([done = std::move(done)](bool queueStored) {
        DownloadManager* manager = DownloadManager::peekInstance();
        if (!manager || !queueStored) {
            done(false);
            return;
        }
        manager->m_completed.getStore().whenStored(done);
    });
}

void DownloadManager::dropFinished(Download* download)
{
    const TTHValue tth = download->getTTH();
    m_sources.removeDownload(tth);
    m_queue.remove(download);
    if (!download->getSearchId().empty())
        SearchManager::getInstance()->removeSearch(download->getSearchId());
    download->keepSideFile();
    delete download;
}

void DownloadManager::startVerify(const DownloadInfo& info, uint32_t sourceCount, const timeval& taken)
{
    const TTHValue& tth = info.getTTH();
    ShareManager* share = ShareManager::peekInstance();
    Poller* worker = share && share->getPoller() ? share->getPoller() : m_poller;
    if (!m_poller || !worker) {
        LOG_WARN("Download " << tth.toBase32() << " finished while the manager is stopped: verified when it starts");
        return;
    }
    if (!m_verifying.insert(tth).second)
        return;
    auto* task = new VerifyDownloadTask(m_poller, worker);
    task->setExpectedTTH(tth);
    task->setSourceCount(sourceCount);
    task->setReceivedBytes(info.getSize());
    task->setTime(taken);
    task->setName(info.getName());
    task->setFolder(info.getFolder());
    // Stopping the engine does not wait for a hash of many gigabytes.
    task->setKeepGoing([] {
        const ShareManager* manager = ShareManager::peekInstance();
        return !manager || !manager->isStopping();
    });
    task->start();
}

void DownloadManager::onVerified(const TTHValue& tth)
{
    m_verifying.erase(tth);
    // The side file said "not verified yet"; a download of the TTH queued since owns it.
    if (!m_queue.find(tth))
        VirtualFileManager::getInstance()->deleteSideFile(tth);
}

void DownloadManager::finishLoadedDownloads()
{
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        if (download->isMemoryOnly() || !download->isComplete())
            continue;
        LOG_INFO("Download " << download->getTTH().toBase32() << " complete at load: finishing it");
        // Stopped between the saves of the two lists: completed.xml has it already.
        if (m_completed.find(download->getTTH()))
            dropFinished(download);
        else
            finishDownload(download);
    }
}

void DownloadManager::verifyUnverified()
{
    m_verifyOnTick = false;
    std::vector<DownloadInfo*> pending;
    for (const auto& entry : m_completed) {
        const TTHValue& tth = entry.first;
        if (!m_queue.find(tth) && File::exists(VirtualFileSerializer::getPath(tth)))
            pending.push_back(entry.second);
    }
    for (DownloadInfo* info : pending) {
        info->setStatus(DownloadInfo::Status::VerifyingDownload);
        startVerify(*info, static_cast<uint32_t>(m_sources.getSourceCount(info->getTTH())), timeval {0, 0});
    }
}

void DownloadManager::resumeNameSaves()
{
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        if (download->getFinishStep() != Download::FinishStep::NameSaveFailed)
            continue;
        download->setFinishStep(Download::FinishStep::AwaitNameSave);
        awaitNameSave(download);
    }
}

void DownloadManager::retryFailedStores()
{
    VirtualFileManager* files = VirtualFileManager::getInstance();
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        const VirtualFile& file = download->getHandle()->getFile();
        if (!download->hasError() || download->isMemoryOnly() || download->isRetryingStores()
            || !file.hasUnstoredChunks())
            continue;
        // Its data file was deleted: the error says what was lost until the user continues.
        if (file.lostStoredChunks())
            continue;
        // Paused, with its error shown, until the disk took every chunk that waited:
        // resumed at once, it would fetch on into memory while the disk is still full.
        files->reopenFile(download->getHandle());
        download->setRetryingStores(true);
        afterStoreRetry(download);
    }
}

void DownloadManager::afterStoreRetry(Download* download)
{
    const VirtualFile& file = download->getHandle()->getFile();
    if (file.getStoringBytes() > 0)
        return;   // still on the way; nothing completes meanwhile
    download->setRetryingStores(false);
    if (file.hasError() || file.hasUnstoredChunks()) {
        download->takeError();   // still no room: the next retry tries again
    } else {
        download->clearError();
        if (!download->hasError()) {
            LOG_INFO("Download " << download->getTTH().toBase32() << ": stored what was waiting, resumed");
            m_queue.setPriority(download, Download::Normal);
        }
    }
    afterChunk(download);   // last: it may finish the download
}

void DownloadManager::checkDataFiles()
{
    const size_t count = std::min(m_queue.size(), DataFileChecksPerTick);
    for (size_t i = 0; i < count; ++i) {
        m_nextDataFileCheck = m_nextDataFileCheck < m_queue.size() ? m_nextDataFileCheck : 0;
        Download* download = *(m_queue.begin() + static_cast<std::ptrdiff_t>(m_nextDataFileCheck++));
        if (download->isMemoryOnly() || download->getHandle()->getFile().checkDataFile())
            continue;
        download->takeError();
        m_queue.setPriority(download, Download::Pause);
    }
}

// ---- Adding, removing, priorities ---------------------------------------------------

Download* DownloadManager::addDownload(const TTHValue& tth, uint64_t size, const std::string& name,
                                       int32_t priority, std::string* fileError)
{
    return addDownloadInDownloadDirectory(tth, size, name, priority, false, fileError);
}

Download* DownloadManager::addDownloadInDownloadDirectory(const TTHValue& tth, uint64_t size,
                                                          const std::string& name, int32_t priority,
                                                          bool memoryOnly, std::string* fileError)
{
    const Path folder(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory), Path::Directory);
    return addDownloadAt(tth, size, name, priority, folder, memoryOnly, fileError);
}

Download* DownloadManager::addDownloadAt(const TTHValue& tth, uint64_t size, const std::string& name,
                                         int32_t priority, const Path& folder, bool memoryOnly,
                                         std::string* fileError)
{
    ASSERT(!m_queue.find(tth));
    const timeval clock = now();
    Download* download = nullptr;
    if (memoryOnly) {
        if (m_memoryOnly)
            removeDownload(m_memoryOnly);
        download = new Download(tth, name, size, clock, priority);
        m_memoryOnly = download;
    } else {
        if (!m_completed.find(tth) && isAlreadyDownloaded(name, size, tth)) {
            m_completed.add(new DownloadInfo(tth, name, size, folder, clock));
            return nullptr;
        }
        const std::string unique = getUniqueName(folder, name);
        download = new Download(tth, unique, size, clock, priority, folder);
        if (!download->getHandle()->getFile().hasDataFile()) {
            // A download without its data file would only show an error: the caller hears
            // why, and nothing of it stays behind (an older side file of the TTH neither).
            LOG_WARN("Download " << tth.toBase32() << " not added: " << download->getErrorText());
            if (fileError)
                *fileError = download->getErrorText();
            download->keepSideFile();
            delete download;
            return nullptr;
        }
        if (download->hasError())
            download->setPriority(Download::Pause);
        if (download->isComplete()) {
            delete download;
            return nullptr;
        }
    }
    m_queue.add(download);
    LOG_TRACE("Download added " << tth.toBase32());

    for (const std::string& nick : m_sourcesCache.takeRecentSources(tth.toBase32(), clock))
        m_sources.addSource(tth, nick);
    if (m_sources.getSourceCount(tth) == 0)
        searchSources(download);
    return download;
}

std::string DownloadManager::getUniqueName(const Path& folder, const std::string& name, bool withPart) const
{
    Path original = folder;
    original.appendFile(name);
    const std::string base = original.getName(false);
    const std::string extension = original.getExtension();
    std::string candidate = name;
    for (uint64_t n = 1;; ++n) {
        Path path = folder;
        path.appendFile(candidate);
        if (!File::exists(path.getNativePath()) && !(withPart && File::exists(path.getNativePath() + ".part")))
            return candidate;
        candidate = base + "(" + std::to_string(n) + ")";
        if (!extension.empty())
            candidate += "." + extension;
    }
}

bool DownloadManager::findSameNamedFile(const std::string& name, uint64_t size, Path& file) const
{
    // One look-up of the name, never a listing: an add costs the same in a full folder.
    Path candidate(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory), Path::Directory);
    candidate.appendFile(name);
    const int64_t actual = File::getSizeOf(candidate.getNativePath());
    if (actual < 0 || static_cast<uint64_t>(actual) != size)
        return false;
    file = candidate;
    return true;
}

void DownloadManager::checkSameNamedFile(Poller* loop, const TTHValue& tth, const Path& file,
                                         std::function<void()> done)
{
    ASSERT(loop);
    ShareManager* share = ShareManager::peekInstance();
    Poller* worker = share && share->getPoller() ? share->getPoller() : loop;
    auto* task = new SameNameCheckTask(loop, worker, file, tth, [this, tth, file, done](bool matches) {
        m_sameNameChecks[tth] = {file.getNativePath(), matches};
        try {
            done();
        } catch (...) {
            m_sameNameChecks.erase(tth);
            throw;
        }
        m_sameNameChecks.erase(tth);
    });
    task->setKeepGoing([] {
        const ShareManager* manager = ShareManager::peekInstance();
        return !manager || !manager->isStopping();
    });
    task->start();
}

bool DownloadManager::isAlreadyDownloaded(const std::string& name, uint64_t size, const TTHValue& tth) const
{
    Path file;
    if (!findSameNamedFile(name, size, file))
        return false;
    const auto checked = m_sameNameChecks.find(tth);
    if (checked != m_sameNameChecks.end() && checked->second.first == file.getNativePath())
        return checked->second.second;
    try {
        return calculateTTH(file) == tth;
    } catch (const Exception& e) {
        LOG_DEBUG("Same-named file " << file.getNativePath() << ": " << e.getError());
        return false;
    }
}

void DownloadManager::sendRemoveEvent(Download* download, const char* reason)
{
    std::ostringstream percent;
    percent << static_cast<double>(download->getDownloaded()) / static_cast<double>(download->getSize()) * 100.0;
    const timeval wall = Poller::getTime();
    Tracker::getInstance()->sendEvent(
        "p2p/download/remove",
        {{"urn", download->getTTH().toBase32()},
         {"reason", reason},
         {"tth_equal", "0"},
         {"peers", std::to_string(m_sources.getSourceCount(download->getTTH()))},
         {"rx_bytes", std::to_string(download->getDownloaded())},
         {"percent", percent.str()},
         {"time", std::to_string(static_cast<int64_t>(wall.tv_sec) - download->getTimeAdded().tv_sec)}});
}

void DownloadManager::removeDownload(Download* download)
{
    ASSERT(download);
    const bool isMemoryOnly = download == m_memoryOnly;
    sendRemoveEvent(download, isMemoryOnly ? "2" : "1");
    if (isMemoryOnly)
        m_memoryOnly = nullptr;
    m_queue.remove(download);
    m_sources.removeDownload(download->getTTH());
    while (download->getChunkCount() > 0) {
        DownloadChunk* chunk = *download->getChunks().begin();
        DCConnection* connection = chunk->getConnection();
        chunk->setConnection(nullptr);
        if (connection) {
            connection->setCurrentChunk(nullptr);
            connection->close("DeleteDownload");
        }
        download->abortChunk(chunk);
    }
    if (!download->getSearchId().empty())
        SearchManager::getInstance()->removeSearch(download->getSearchId());
    const bool hasDataFile = !download->isMemoryOnly();
    const std::string part = download->getDataPath().getNativePath();
    delete download;
    if (hasDataFile) {
        try {
            File::deleteFile(part);
        } catch (const FileException& e) {
            LOG_WARN(e.getError());
        }
    }
}

void DownloadManager::deleteDownload(const TTHValue& tth)
{
    if (Download* download = m_queue.find(tth))
        removeDownload(download);
}

void DownloadManager::applyPriority(Download* download, int32_t priority)
{
    if (download->getPriority() == priority)
        return;
    if (download->hasError())
        download->clearError();   // also stores chunks that waited for room
    m_queue.setPriority(download, priority);
    SearchManager* searches = SearchManager::getInstance();
    const std::string& id = download->getSearchId();
    if (!id.empty() && searches->getSearchState(id) == SearchManager::Queued) {
        searches->removeSearch(id);
        download->setSearchId(std::string());
        if (priority != Download::Pause)
            searchSources(download);
    }
    if (download->isComplete() && !download->isMemoryOnly())
        finishDownload(download);
}

bool DownloadManager::pauseDownload(const TTHValue& tth)
{
    Download* download = m_queue.find(tth);
    if (!download || download->getPriority() == Download::High)
        return false;
    applyPriority(download, Download::Pause);
    return true;
}

bool DownloadManager::resumeDownload(const TTHValue& tth)
{
    Download* download = m_queue.find(tth);
    if (!download)
        return false;
    if (download->getPriority() == Download::Pause)
        applyPriority(download, Download::Normal);
    return true;
}

void DownloadManager::pauseAll()
{
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        if (download->getPriority() != Download::High)
            applyPriority(download, Download::Pause);
    }
}

void DownloadManager::resumeAll()
{
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        if (download->getPriority() == Download::Pause)
            applyPriority(download, Download::Normal);
    }
}

void DownloadManager::setDownloadPriority(const TTHValue& tth, int32_t priority)
{
    if (Download* download = m_queue.find(tth))
        applyPriority(download, priority);
}

void DownloadManager::onUploadFinished(bool, const TTHValue& tth)
{
    setDownloadPriority(tth, Download::Low);
}

DownloadInfo* DownloadManager::addCompletedDownload(const TTHValue& tth, const std::string& name, uint64_t size,
                                                    const Path& folder)
{
    if (m_completed.find(tth)) {
        LOG_TRACE("Completed download already exists " << tth.toBase32());
        return nullptr;
    }
    auto* info = new DownloadInfo(tth, name, size, folder, now());
    m_completed.add(info);
    LOG_TRACE("Completed download added " << tth.toBase32());
    return info;
}

// ---- Sources cache -----------------------------------------------------------------

bool DownloadManager::isOwnNick(const std::string& nick) const
{
    const auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    return hub && nick == hub->getNick();
}

void DownloadManager::cacheSource(const std::string& tthText, const std::string& nick)
{
    // An answer under our own nick (sent by anyone) would make us our own source.
    if (nick.empty() || isOwnNick(nick))
        return;
    m_sourcesCache.cacheSource(tthText, nick, now());
}

void DownloadManager::onSourceFound(const TTHValue& tth, const std::string& nick)
{
    // The answer may join another search (the page's, say), or none: it would reach the
    // download only through the cache at its next add or restart.
    const Download* download = m_queue.find(tth);
    if (!download || nick.empty() || isOwnNick(nick) || !m_sources.addSource(tth, nick))
        return;
    // A stream waits for this source: ask it to connect now, not on the next pass.
    if (download->getPriority() == Download::High)
        postSchedulePass();
}

void DownloadManager::saveSourcesCache()
{
    m_sourcesCache.save(SourcesCache::getDefaultPath());
}

void DownloadManager::loadSourcesCache()
{
    m_sourcesCache.load(SourcesCache::getDefaultPath(), now());
}

void DownloadManager::restoreSources()
{
    loadSourcesCache();
    const std::vector<Download*> queued(m_queue.begin(), m_queue.end());
    for (Download* download : queued) {
        const TTHValue& tth = download->getTTH();
        for (const std::string& nick : m_sourcesCache.getSources(tth.toBase32()))
            m_sources.addSource(tth, nick);
        if (m_sources.getSourceCount(tth) == 0)
            searchSources(download);
    }
}

// ---- API documents -----------------------------------------------------------------

namespace {

void addCommonTags(SimpleXML& xml, const DownloadInfo& info)
{
    xml.addTag("TTH", info.getTTH().toBase32());
    xml.addTag("Path", info.getFolder().getNativePath());
    xml.addTag("FileName", info.getName());
    xml.addTag("Size", std::to_string(info.getSize()));
    xml.addTag("Type", Search::getFileTypeName(info.getName()));
}

}   // namespace

void DownloadManager::addSaveState(SimpleXML& xml) const
{
    if (doListsWaitForRetry())
        xml.addChildAttrib("Saved", "later");
}

// A download with sources, none connected, every one of them passive as we are: it waits
// until we or one of them can take connections.
bool DownloadManager::waitsForPassiveSources(const Download& download)
{
    const auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    const std::vector<std::string> nicks = m_sources.getSources(download.getTTH());
    if (!hub || nicks.empty())
        return false;
    return std::all_of(nicks.begin(), nicks.end(), [&](const std::string& nick) {
        return !m_sources.isOnline(nick) && hub->isUnreachablePeer(nick);
    });
}

// <Downloads [Saved="later"]><Download> TTH, Path, FileName, Size, Type, Downloaded,
// Priority, Speed, Sources, Peers, [Error | State], WaitTime </Download>...</Downloads>;
// State "PassiveSources": every source is passive, as we are, so none can connect. Saved
// "later": a save of the lists failed (a full or read-only disk) and is tried again.
std::string DownloadManager::getDownloadsXml()
{
    const timeval clock = now();
    const SearchManager::Waits waits = SearchManager::getInstance()->getWaits();
    SimpleXML xml;
    xml.addTag("Downloads");
    addSaveState(xml);
    xml.stepIn();
    for (Download* download : m_queue) {
        xml.addTag("Download");
        xml.stepIn();
        addCommonTags(xml, *download);
        xml.addTag("Downloaded", std::to_string(download->getWritten()));
        xml.addTag("Priority", Download::getPriorityName(download->getPriority()));
        xml.addTag("Speed", std::to_string(download->getSpeed(clock)));
        xml.addTag("Sources", std::to_string(m_sources.getSourceCount(download->getTTH())));
        // A peer's connection sits idle between its chunks (up to a schedule pass): count the
        // connected sources too, or a download that runs at full speed shows no peer.
        xml.addTag("Peers", std::to_string(std::max(download->getChunkCount(),
                                                    m_sources.getOnlineCount(download->getTTH()))));
        if (download->hasError())
            xml.addTag("Error", download->getErrorText());
        else if (waitsForPassiveSources(*download))
            xml.addTag("State", "PassiveSources");
        const std::string& id = download->getSearchId();
        const uint64_t wait = waits.getState(id) == SearchManager::ActiveSearch ? 0 : waits.getWaitTime(id);
        xml.addTag("WaitTime", std::to_string(wait));
        xml.stepOut();
    }
    xml.stepOut();
    return xmlHeader + xml.toXML(SimpleXML::ForApi);
}

// <Downloads [Saved="later"]><Download> TTH, Path, FileName, Size, Type, Status,
// [ExpectedTTH] </Download>...</Downloads>, by TTH text.
std::string DownloadManager::getCompletedDownloadsXml() const
{
    SimpleXML xml;
    xml.addTag("Downloads");
    addSaveState(xml);
    xml.stepIn();
    for (const auto& entry : m_completed) {
        const DownloadInfo& info = *entry.second;
        xml.addTag("Download");
        xml.stepIn();
        addCommonTags(xml, info);
        xml.addTag("Status", info.getStatusName());
        if (info.getStatus() == DownloadInfo::Status::DownloadInvalid)
            xml.addTag("ExpectedTTH", info.getExpectedTTH().toBase32());
        xml.stepOut();
    }
    xml.stepOut();
    return xmlHeader + xml.toXML(SimpleXML::ForApi);
}

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/time.h>

#include "Path.h"
#include "Singleton.h"
#include "SpeedMeter.h"
#include "TTHValue.h"
#include "downloads/CompletedDownloadList.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadOnlineSources.h"
#include "downloads/SourcesCache.h"
#include "uploads/UploadManagerListener.h"

struct event;
class DCConnection;
class Download;
class DownloadChunk;
class DownloadInfo;
class HubClient;
class Poller;
class SimpleXML;

// The engine's downloads: the queue, the finished list, the sources and their peer
// connections, a cache of recently seen sources and the one memory-only stream download.
// Once a second it walks the queue: searches for sources, asks the hub to connect them
// and hands chunks to idle connections within the slot and speed limits. Engine loop only.
class DownloadManager : public Singleton<DownloadManager>, public UploadManagerListener
{
public:
    static constexpr int MaxConnectRequests = 10;
    static constexpr int64_t ConnectPassSpacing = 20;   // seconds; a pass needs more than this
    static constexpr double RateGateFactor = 1.5;
    // A far source's chunk carries this many round trips of its rate, up to the limit,
    // while all chunks in flight together stay within the budget.
    static constexpr double FarChunkRoundTrips = 16;
    static constexpr uint32_t FarChunkLimit = 32u << 20;
    static constexpr uint64_t FarChunkBudget = 128ull << 20;
    static constexpr uint32_t RetryStoreTicks = 3;   // seconds between retries of a failed store
    // Data files looked at (a stat each) per tick, in turn through the queue.
    static constexpr size_t DataFileChecksPerTick = 16;
    static constexpr int MaxRenameAttempts = 100;

    ~DownloadManager() override;

    // Arms the schedule (a pass each second; tests may space it otherwise) on the loop
    // and restores the sources.
    void start(Poller* poller, const timeval& passInterval = timeval {1, 0});
    // Disarms it and writes sources_cache.xml and downloads.xml.
    void stop();

    Download* findDownload(const TTHValue& tth) const;
    DownloadInfo* findCompletedDownload(const TTHValue& tth) const;
    void removeCompletedDownload(const TTHValue& tth);
    size_t getSourceCount(const TTHValue& tth) const;
    uint64_t getDownloadSpeed();
    bool isOnlineSource(const std::string& nick) const;
    bool isKnownSource(const std::string& nick) const;
    std::string getDownloadsXml();
    std::string getCompletedDownloadsXml() const;

    Download* addDownload(const TTHValue& tth, uint64_t size, const std::string& name, int32_t priority,
                          std::string* fileError = nullptr);
    Download* addDownloadInDownloadDirectory(const TTHValue& tth, uint64_t size, const std::string& name,
                                             int32_t priority, bool memoryOnly, std::string* fileError = nullptr);
    // The new download, or none when the file was found complete already, or when its
    // data file cannot be made (why goes to `fileError`; nothing is queued then). The TTH
    // must not be queued.
    Download* addDownloadAt(const TTHValue& tth, uint64_t size, const std::string& name, int32_t priority,
                            const Path& folder, bool memoryOnly, std::string* fileError = nullptr);
    // A file of the name and size in the download folder: a new download of that name may
    // be there already, which only its hash can tell. A directory look-up, no hashing.
    bool findSameNamedFile(const std::string& name, uint64_t size, Path& file) const;
    // Hashes that file on the share loop (on `loop` while the share thread is not
    // running); `done` runs on `loop` with the outcome standing for an add of the TTH made
    // from it, which then needs no hash of its own.
    void checkSameNamedFile(Poller* loop, const TTHValue& tth, const Path& file, std::function<void()> done);
    void deleteDownload(const TTHValue& tth);
    bool pauseDownload(const TTHValue& tth);
    bool resumeDownload(const TTHValue& tth);
    void pauseAll();
    void resumeAll();
    void setDownloadPriority(const TTHValue& tth, int32_t priority);
    // The finished file under a TTH of its own (a re-hash that differed); none when the
    // TTH is listed already.
    DownloadInfo* addCompletedDownload(const TTHValue& tth, const std::string& name, uint64_t size,
                                       const Path& folder);

    // From the peer connections.
    void addSourceConnection(DCConnection* connection);
    void removeSourceConnection(DCConnection* connection);
    void abortChunk(DownloadChunk* chunk);
    void onChunkComplete(DownloadChunk* chunk);
    // From every search result that carries a TTH.
    void cacheSource(const std::string& tthText, const std::string& nick);
    // A search answer, to whichever search, named a source of the file: a queued download
    // of it takes the nick at once, as its sources make room (DownloadSources::addSource).
    void onSourceFound(const TTHValue& tth, const std::string& nick);

    void onUploadFinished(bool flag, const TTHValue& tth) override;
    // The verification of a finished file is over (whatever its outcome).
    void onVerified(const TTHValue& tth);

    // Every change of either list so far is stored.
    bool areListsStored() const { return m_queue.getStore().isStored() && m_completed.getStore().isStored(); }
    // A save of either list failed: changes are kept and wait for the upkeep's retry.
    bool doListsWaitForRetry() const
    {
        return m_queue.getStore().waitsForRetry() || m_completed.getStore().waitsForRetry();
    }
    // `done` once the changes of both lists so far are stored (true), or a save of them
    // failed (false).
    void whenListsStored(std::function<void(bool stored)> done);
    void saveSourcesCache();
    void loadSourcesCache();
    void restoreSources();

    // One scheduling pass; the timer calls it every second.
    void scheduleAll();

    Download* getMemoryOnlyDownload() const { return m_memoryOnly; }
    const DownloadList& getQueue() const { return m_queue; }
    DownloadOnlineSources& getSources() { return m_sources; }
    CompletedDownloadList& getCompletedList() { return m_completed; }
    Poller* getPoller() const { return m_poller; }
    const SourcesCache& getSourcesCache() const { return m_sourcesCache; }

private:
    friend class Singleton<DownloadManager>;
    DownloadManager();

    void postSchedulePass();
    void runScheduledPass();
    void scheduleDownload(Download* download);
    void connectSources(Download* download, HubClient& hub, int64_t now);
    // Every source is passive as we are, and none is connected.
    bool waitsForPassiveSources(const Download& download);
    void requestChunks(Download* download);
    // The chunk size for a source a round trip away, or 0 for the usual sizes.
    uint32_t farSourceChunk(Download* download, DCConnection& connection);
    void takeSearchResults(Download* download, HubClient& hub);
    void searchSources(Download* download);
    bool canRequestChunk(uint64_t size, uint64_t limit);
    void advanceRateGate(uint64_t size, uint64_t limit);
    void applyPriority(Download* download, int32_t priority);
    void removeDownload(Download* download);
    // Pauses a download whose file failed and finishes one whose file is complete.
    void afterChunk(Download* download);
    // The disk thread wrote or flushed the file of the TTH, or failed to.
    void onDiskOutcome(const TTHValue& tth);
    // Takes a complete download as far through Download::FinishStep as it can go now.
    // Finishing is a sequence that a restart at any point completes; the side file goes
    // only once the file is verified.
    void finishDownload(Download* download);
    enum class Move
    {
        Moved,
        Waiting,   // for the save of a new name
        Failed,
    };
    Move moveToFinalName(Download* download);
    // Waits for the queue's save (the new name in it), then goes on finishing.
    void awaitNameSave(Download* download);
    void resumeNameSaves();
    // Out of the queue and its sources, leaving the data file and the side file.
    void dropFinished(Download* download);
    void startVerify(const DownloadInfo& info, uint32_t sourceCount, const timeval& taken);
    // Downloads found complete when the queue was read.
    void finishLoadedDownloads();
    // Completed records whose side file is still there were never verified.
    void verifyUnverified();
    // Downloads paused because a chunk could not be stored try again.
    void retryFailedStores();
    // A retry whose stores all came back: resumed when they worked, else left paused. It
    // may finish the download.
    void afterStoreRetry(Download* download);
    // A few data files, in turn, are checked for a deletion or truncation that nothing
    // reading or writing them would show (a paused download).
    void checkDataFiles();
    // A name in the folder that no file has; with withPart, no ".part" file either.
    std::string getUniqueName(const Path& folder, const std::string& name, bool withPart = true) const;
    bool isAlreadyDownloaded(const std::string& name, uint64_t size, const TTHValue& tth) const;
    void sendRemoveEvent(Download* download, const char* reason);
    // Saved="later" on a list document's root while the lists wait for a retry.
    void addSaveState(SimpleXML& xml) const;
    HubClient& getHub() const;
    // The nick is ours on the hub.
    bool isOwnNick(const std::string& nick) const;
    timeval now() const;
    static void onTimer(int, short, void* arg);

    timeval m_rateGate {0, 0};
    Poller* m_poller = nullptr;
    event* m_timer = nullptr;
    bool m_passPosted = false;
    // The first tick after start verifies what an earlier run left unverified; by then the
    // share loop that hashes runs.
    bool m_verifyOnTick = false;
    uint32_t m_ticks = 0;
    size_t m_nextDataFileCheck = 0;
    std::set<TTHValue> m_verifying;
    // Same-named files hashed off the loop: file and outcome, while their caller runs.
    std::map<TTHValue, std::pair<std::string, bool>> m_sameNameChecks;
    CompletedDownloadList m_completed;
    DownloadOnlineSources m_sources;
    DownloadList m_queue;
    Download* m_memoryOnly = nullptr;
    SourcesCache m_sourcesCache;
    SpeedMeter m_speedMeter;
};

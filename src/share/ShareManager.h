#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Path.h"
#include "SharedBuffer.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "Thread.h"
#include "clients/dc/DCParser.h"
#include "share/ShareHasher.h"
#include "share/ShareTree.h"
#include "share/SharedFileRecord.h"

struct event;
class Poller;
class _VirtualFileHandle;

// The engine's share: the tree of shared folders, rescanned on a thread of its own that
// runs a second Poller (the share loop), with the hashing on a third at idle priority.
// Called from the engine thread; the tree's own lock makes that safe while the share
// thread works, and no thread of idle priority ever holds it.
class ShareManager : public Singleton<ShareManager>, private Thread
{
public:
    ~ShareManager() override;

    // Starts the share loop with its one-second rescan timer, and a one-second timer on
    // the engine loop that gives the hub client the share size. Waits for share.xml to be
    // read (a few seconds at most), so that the hub hears the stored share size from
    // the login on.
    void start(Poller* enginePoller);
    // Ends the share loop and joins its thread; nothing when not started.
    void stop();
    bool isStarted() const { return m_sharePoller != nullptr; }
    // While stop() waits for the share loop: long hashes there end at their next block.
    bool isStopping() const { return m_stopping; }

    // A hidden (or system) path is refused while its setting is on, reported as success;
    // a path on a kernel file system (proc, sys, dev) is refused with false.
    bool addShare(const std::string& name, const Path& path);
    bool addSharedFile(const std::string& name, const Path& path, const TTHValue& tth, int64_t size);
    bool removeShare(const std::string& name);
    // `done` on the engine loop once the root changes so far are in share.xml (true) or
    // their save failed (false: they stay, and a later tick stores them); saved on the
    // share loop, also between two files of a rescan, at once without one.
    void whenRootsStored(std::function<void(bool stored)> done);
    ShareTree::FileInfoMap getShareRoots();

    std::vector<SharedFileRecord> search(const DCParser::SearchCommand& command);
    SharedBuffer getFileList();
    SharedBuffer getFileListBz2();
    // The list to `ready` on the engine loop: at once when it is at hand (or the share loop
    // does not run), else built on the share loop, which keeps it until the share changes.
    void requestFileList(bool bz2, std::function<void(const SharedBuffer&)> ready);
    // The TTH of the shared file at a tree path ("films/clip.avi"); invalid when none.
    TTHValue findTTHByTreePath(const std::string& treePath);
    // -1 when no shared file has the TTH.
    int64_t getFileSize(const TTHValue& tth);
    // A read handle on the shared file of that TTH while the file is on disk; null
    // otherwise (also while the index still holds a file deleted from the disk).
    _VirtualFileHandle* openSharedFile(const TTHValue& tth);

    // The folder browser: "/" lists the mount points; status 2 = missing, 3 = not a folder.
    std::vector<Path> listDirectory(const Path& path, int& status);
    // Windows attribute bits (File::getAttributes) against IgnoreShareHidden/-System.
    static bool isShareableAttributes(uint32_t attributes);

    // The loop of idle priority that hashes, also for the hashing work of others (the
    // download checks); valid between start and stop.
    Poller* getPoller() const { return m_hasher.getPoller(); }
    // The loop that rescans and saves the tree and builds the file lists; valid between
    // start and stop.
    Poller* getTreePoller() const { return m_sharePoller.get(); }

private:
    friend class Singleton<ShareManager>;
    ShareManager();

    struct RootsWaiter
    {
        uint64_t rootChanges;
        std::function<void(bool stored)> done;
    };

    void run() override;
    static void onHubTimer(int, short, void* self);
    static void onShareTimer(int, short, void* self);
    void tellHubShareSize();
    // After a save was tried: the waiters whose root changes it took in are answered.
    void answerRootsWaiters();
    // The rescan waiting for a hash looks at root changes and stops.
    void wakeScan();
    void waitForLoad();

    ShareTree m_tree;
    ShareHasher m_hasher;
    std::atomic<bool> m_stopping {false};
    // share.xml is read once, by the first run of the share thread.
    bool m_treeLoaded = false;
    std::mutex m_loadLock;
    std::condition_variable m_loadDone;
    bool m_loadFinished = false;
    std::mutex m_waitersLock;
    std::vector<RootsWaiter> m_rootsWaiters;
    Poller* m_enginePoller = nullptr;
    event* m_hubTimer = nullptr;
    std::unique_ptr<Poller> m_sharePoller;
    event* m_shareTimer = nullptr;
};

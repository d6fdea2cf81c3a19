#include "share/ShareManager.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <event2/event.h>

#include "File.h"
#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"
#include "virtualfile/VirtualFile.h"   // VirtualFileManager.h needs the complete type
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

namespace
{
constexpr timeval OneSecond {1, 0};
// share.xml of a large share reads in well under a second: the start waits this long at
// most, so that the login's first $MyINFO carries the stored share. Hubs hold a changed
// $MyINFO back from other users for many minutes.
constexpr std::chrono::seconds LoadWait {3};

// Folder browser statuses.
constexpr int StatusMissing = 2;
constexpr int StatusNotFolder = 3;

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The mount points of real file systems (those backed by a device path), "/" first.
std::vector<Path> listMountPoints()
{
    std::vector<std::string> points;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        if (!(fields >> source >> target) || source.empty() || source[0] != '/')
            continue;
        target = unescapeMountField(target);
        if (target != "/" && File::isDirectory(target))
            points.push_back(target);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Path> result {Path("/", Path::Drive)};
    for (const std::string& point : points)
        result.emplace_back(point, Path::Drive);
    return result;
}
} // namespace

ShareManager::ShareManager()
{
    m_tree.setSaveListener([this] { answerRootsWaiters(); });
}

ShareManager::~ShareManager()
{
    stop();
}

void ShareManager::start(Poller* enginePoller)
{
    if (m_sharePoller)
        return;
    m_enginePoller = enginePoller;
    m_tree.setStopping(false);
    m_sharePoller = std::make_unique<Poller>();
    // Hashing takes only spare processor time; the share loop, which changes the tree
    // under the lock that the engine loop takes too, runs at normal priority.
    m_hasher.start();
    m_tree.setHasher(&m_hasher);
    m_hubTimer = m_enginePoller->addTimer(OneSecond, &ShareManager::onHubTimer, this);
    // Added before the thread runs the loop, removed after it has been joined.
    m_shareTimer = m_sharePoller->addTimer(OneSecond, &ShareManager::onShareTimer, this);
    Thread::start();
    waitForLoad();
    if (ClientManager::getInstance()->getClient("HubClient"))
        tellHubShareSize();
}

void ShareManager::waitForLoad()
{
    std::unique_lock<std::mutex> lock(m_loadLock);
    if (!m_loadDone.wait_for(lock, LoadWait, [this] { return m_loadFinished; }))
        LOG_WARN("share.xml is not read yet: the hub hears the share size once it is");
}

void ShareManager::stop()
{
    if (!m_sharePoller)
        return;
    // A rescan in the middle of a large hash ends at its next block, not at its end.
    m_stopping = true;
    m_tree.setStopping(true);
    wakeScan();
    m_sharePoller->exit();
    Thread::join();
    // After the share loop: a rescan waits for its hashes.
    m_hasher.stop();
    m_tree.setHasher(nullptr);
    {
        // Their answers would go to a loop that stops: the connections close unanswered.
        std::lock_guard<std::mutex> lock(m_waitersLock);
        m_rootsWaiters.clear();
    }
    if (m_shareTimer)
        m_sharePoller->removeTimer(m_shareTimer);
    if (m_hubTimer)
        m_enginePoller->removeTimer(m_hubTimer);
    m_shareTimer = nullptr;
    m_hubTimer = nullptr;
    m_sharePoller.reset();
    m_enginePoller = nullptr;
    m_stopping = false;
}

void ShareManager::whenRootsStored(std::function<void(bool stored)> done)
{
    if (!m_sharePoller || !m_enginePoller) {
        done(m_tree.saveRootChanges());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitersLock);
        m_rootsWaiters.push_back({m_tree.getRootChanges(), std::move(done)});
    }
    // The save runs on the share loop, which owns the tree's saves: at its next pause, or
    // between two files or hash blocks of a rescan. Each save answers the waiters whose
    // changes it took in, on the engine loop.
    struct Save : Poller::Task
    {
        explicit Save(ShareManager* m) : manager(m) {}
        void run() override
        {
            try {
                manager->m_tree.saveRootChanges();
            } catch (const Exception& e) {
                LOG_ERROR("Share save: " << e.getError());
            } catch (const std::exception& e) {
                LOG_ERROR("Share save: " << e.what());
            }
            manager->answerRootsWaiters();
        }
        ShareManager* manager;
    };
    m_sharePoller->post(new Save(this));
    wakeScan();
    // The share thread may have saved the change already, woken by the change itself, and
    // answered the waiters before this one came: such a wait would last until the share
    // loop next runs its tasks, after the hash it may be waiting for.
    answerRootsWaiters();
}

void ShareManager::answerRootsWaiters()
{
    Poller* engine = m_enginePoller;
    if (!engine)
        return;
    struct Answer : Poller::Task
    {
        Answer(std::function<void(bool)> d, bool s) : done(std::move(d)), stored(s) {}
        void run() override { done(stored); }
        std::function<void(bool)> done;
        bool stored;
    };
    const uint64_t tried = m_tree.getTriedRootChanges();
    const uint64_t stored = m_tree.getStoredRootChanges();
    std::lock_guard<std::mutex> lock(m_waitersLock);
    auto waiter = m_rootsWaiters.begin();
    while (waiter != m_rootsWaiters.end()) {
        if (waiter->rootChanges > tried) {
            ++waiter;
            continue;
        }
        engine->post(new Answer(std::move(waiter->done), waiter->rootChanges <= stored));
        waiter = m_rootsWaiters.erase(waiter);
    }
}

void ShareManager::wakeScan()
{
    m_hasher.wake();
}

void ShareManager::run()
{
    try {
        // Read here, while the start waits for it with a bound: a share.xml on a disk
        // that does not answer holds up neither the local API nor the hub login for long.
        if (!m_treeLoaded) {
            m_treeLoaded = true;
            m_tree.load();
        }
    } catch (const Exception& e) {
        LOG_ERROR("Load share failed: " << e.getError());
    } catch (const std::exception& e) {
        LOG_ERROR("Load share failed: " << e.what());
    }
    {
        std::lock_guard<std::mutex> lock(m_loadLock);
        m_loadFinished = true;
    }
    m_loadDone.notify_all();
    try {
        m_sharePoller->runUntilExit();
    } catch (const Exception& e) {
        LOG_ERROR("Share loop: " << e.getError());
    } catch (const std::exception& e) {
        LOG_ERROR("Share loop: " << e.what());
    }
}

void ShareManager::onHubTimer(int, short, void* self)
{
    static_cast<ShareManager*>(self)->tellHubShareSize();
}

void ShareManager::tellHubShareSize()
{
    auto* hub = static_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    // The hub client is registered before the share manager starts.
    ASSERT(hub);
    hub->setShareSize(m_tree.getShareSize());
}

void ShareManager::onShareTimer(int, short, void* self)
{
    auto* manager = static_cast<ShareManager*>(self);
    // No exception may unwind through libevent.
    try {
        manager->m_tree.tick(manager->m_sharePoller->now().tv_sec);
    } catch (const Exception& e) {
        LOG_ERROR("Share tick: " << e.getError());
    } catch (const std::exception& e) {
        LOG_ERROR("Share tick: " << e.what());
    }
}

bool ShareManager::isShareableAttributes(uint32_t attributes)
{
    Settings* settings = Settings::getInstance();
    if ((attributes & File::AttributeSystem) && settings->get(Settings::IntSetting::IgnoreShareSystem) != 0)
        return false;
    if ((attributes & File::AttributeHidden) && settings->get(Settings::IntSetting::IgnoreShareHidden) != 0)
        return false;
    return true;
}

// A root change reaches share.xml at once, also while the rescan waits for a long hash.
bool ShareManager::addShare(const std::string& name, const Path& path)
{
    if (!isShareableAttributes(File::getAttributes(path.getNativePath())))
        return true;
    if (File::isOnPseudoFileSystem(path.getNativePath())) {
        LOG_ERROR("Not shared (a kernel file system): " << path.getNativePath());
        return false;
    }
    const bool added = m_tree.addShare(name, path);
    wakeScan();
    return added;
}

bool ShareManager::addSharedFile(const std::string& name, const Path& path, const TTHValue& tth, int64_t size)
{
    if (!isShareableAttributes(File::getAttributes(path.getNativePath())))
        return true;
    if (File::isOnPseudoFileSystem(path.getNativePath()))
        return false;
    const bool added = m_tree.addFile(name, path, tth, size);
    wakeScan();
    return added;
}

bool ShareManager::removeShare(const std::string& name)
{
    const bool removed = m_tree.removeShare(name);
    wakeScan();
    return removed;
}

ShareTree::FileInfoMap ShareManager::getShareRoots()
{
    return m_tree.getShareRoots();
}

std::vector<SharedFileRecord> ShareManager::search(const DCParser::SearchCommand& command)
{
    return m_tree.search(command);
}

SharedBuffer ShareManager::getFileList()
{
    return m_tree.getFileList();
}

SharedBuffer ShareManager::getFileListBz2()
{
    return m_tree.getFileListBz2();
}

void ShareManager::requestFileList(bool bz2, std::function<void(const SharedBuffer&)> ready)
{
    SharedBuffer list;
    if (m_tree.peekFileList(bz2, list)) {
        ready(list);
        return;
    }
    if (!m_sharePoller) {
        ready(bz2 ? getFileListBz2() : getFileList());
        return;
    }
    // Built from a snapshot of the tree, compressed, and handed back to the engine loop.
    struct Answer : Poller::Task
    {
        std::function<void(const SharedBuffer&)> ready;
        SharedBuffer list;
        void run() override { ready(list); }
    };
    struct Build : Poller::Task
    {
        ShareManager* manager = nullptr;
        bool bz2 = false;
        std::unique_ptr<Answer> answer;
        void run() override
        {
            answer->list = bz2 ? manager->getFileListBz2() : manager->getFileList();
            manager->m_enginePoller->post(answer.release());
        }
    };
    auto build = std::make_unique<Build>();
    build->manager = this;
    build->bz2 = bz2;
    build->answer = std::make_unique<Answer>();
    build->answer->ready = std::move(ready);
    m_sharePoller->post(build.release());
}

TTHValue ShareManager::findTTHByTreePath(const std::string& treePath)
{
    return m_tree.findTTHByTreePath(treePath);
}

int64_t ShareManager::getFileSize(const TTHValue& tth)
{
    SharedFileRecord record;
    return m_tree.findByTTH(tth.toBase32(), record) ? record.size : -1;
}

_VirtualFileHandle* ShareManager::openSharedFile(const TTHValue& tth)
{
    SharedFileRecord record;
    if (!m_tree.findByTTH(tth.toBase32(), record) || !File::exists(record.path.getNativePath()))
        return nullptr;
    VirtualFileManager* files = VirtualFileManager::getInstance();
    _VirtualFileHandle* handle = files->openFile(tth, static_cast<uint64_t>(record.size), record.path, true);
    // A shared file that cannot be opened (no read permission) is as good as gone.
    if (handle->isComplete() && handle->hasError() && !handle->getFile().hasDataFile()) {
        files->closeHandle(handle);
        return nullptr;
    }
    return handle;
}

std::vector<Path> ShareManager::listDirectory(const Path& path, int& status)
{
    status = 0;
    if (path.getPath() == "/")
        return listMountPoints();
    if (!File::exists(path.getNativePath()))
        status = StatusMissing;
    else if (!File::isDirectory(path.getNativePath()))
        status = StatusNotFolder;
    try {
        return File::listDirectory(path, "*");
    } catch (const FileException& e) {
        LOG_ERROR(e.getError());
        // A file cannot be listed either; it keeps its own status.
        if (status == 0)
            status = StatusMissing;
        return {};
    }
}

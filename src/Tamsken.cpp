#include "Tamsken.h"

#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/time.h>

#include "CallbackGuard.h"
#include "DataPaths.h"
#include "File.h"
#include "Log.h"
#include "Poller.h"
#include "Random.h"
#include "Settings.h"
#include "Text.h"
#include "Tracker.h"
#include "Uploader.h"
#include "clients/dc/DCClient.h"
#include "clients/http/HTTPClient.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "downloads/DownloadManager.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"
#include "sysinfo/SystemVersion.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"

namespace
{
// Peers, uploads and the API each hold a descriptor; the default soft limit of 1024 is
// easily reached by a busy engine, so take what the hard limit allows.
void raiseFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs one stop step; an exception in it is logged and does not skip the steps after it.
template <class Step>
void guarded(const char* what, Step step)
{
    try {
        step();
    } catch (...) {
        LOG_ERROR(what << " failed: " << currentExceptionText());
    }
}

std::function<void()>& loopEndCheck()
{
    static std::function<void()> check;
    return check;
}
} // namespace

void Tamsken::setLoopEndCheck(std::function<void()> check)
{
    loopEndCheck() = std::move(check);
}

// The engine Poller comes first: making it switches libevent's thread support on and
// ignores SIGPIPE, before anything else of the engine exists.
Tamsken::Tamsken()
    : m_poller(std::make_unique<Poller>())
{
    Text::initialize();
    Random::seed(static_cast<uint32_t>(std::time(nullptr)));
    initDataPaths();
    File::ensureDirectory(dataPath);
    File::ensureDirectory(dataPath + "dump/");
    raiseFileLimit();
    LOG_TRACE("-------------------- Daemon starting-------------------------");
    LOG_TRACE("Version: " << Version);
    LOG_TRACE("data path is \"" << dataPath << "\"");
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

Tamsken::~Tamsken()
{
    // Remove in the reverse order of creation; removing a client stops it.
    ClientManager* manager = ClientManager::getInstance();
    for (int i = 5; i >= 0; --i) {
        if (m_clients[i])
            manager->removeClient(m_clients[i].get());
    }
    for (int i = 5; i >= 0; --i)
        m_clients[i].reset();
    m_poller.reset();
}

void Tamsken::parseArguments(int argc, char** argv)
{
    // Arguments on Linux are already in the locale's encoding, UTF-8: taking them through
    // the ANSI code page would garble every non-ASCII path.
    std::string configPath;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-c")
            configPath = argv[i + 1];
    }
    if (!configPath.empty())
        Settings::getInstance()->setConfigPath(configPath);
}

void Tamsken::initTracking()
{
    YktTracker* tracker = Tracker::getInstance()->getTracker();
    tracker->setUserAgent(std::string("Tamsken/") + Version + " " + systemVersionName() + " desktop");
    tracker->setVersionExtension("2");
    tracker->startSession();
    Settings* settings = Settings::getInstance();
    settings->load(settings->getConfigPath());
    // Read at every request: an engine started again picks up a changed conf.xml.
    Uploader::setCollectorAddress(settings->get(Settings::StrSetting::AnalyticsCollector));
    const std::string downloadDirectory = settings->get(Settings::StrSetting::DownloadDirectory);
    File::ensureDirectory(downloadDirectory);
    LOG_INFO("Download directory is " << downloadDirectory);
    Tracker::getInstance()->sendEvent("env/info", {{"free_bytes", std::to_string(File::getFreeSpace(downloadDirectory))},
                                    {"total_free_bytes", "0"}});
}

void Tamsken::init()
{
    LOG_TRACE("Init Tamsken object started");
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        ASSERT(m_poller->initPriorities(Poller::PriorityCount));
        m_prioritiesReady = true;
    }
    // The clients in their start order: StatisticClient, PortChecker, HubClient,
    // DCClient, HTTPClient, UDPClient. Adding a client to the registry starts it.
    m_clients[0] = std::make_unique<StatisticClient>();
    m_clients[1] = std::make_unique<PortChecker>();
    m_clients[2] = std::make_unique<HubClient>();
    m_clients[3] = std::make_unique<DCClient>();
    m_clients[4] = std::make_unique<HTTPClient>();
    m_clients[5] = std::make_unique<UDPClient>();
    ClientManager* manager = ClientManager::getInstance();
    manager->setPoller(m_poller.get());
    for (auto& client : m_clients) {
        if (client)
            manager->addClient(client.get());
    }
    LOG_TRACE("Init Tamsken object finished");
}

int64_t Tamsken::secondsSinceStart() const
{
    const timeval start = m_poller->getStartTime();
    const timeval now = Poller::getTime();
    return static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec)
           - (now.tv_usec < start.tv_usec ? 1 : 0);
}

int Tamsken::run()
{
    try {
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            Tracker::getInstance()->sendEvent("start", {{"time", std::to_string(secondsSinceStart())}});
            // Stopped during the start steps: the loop only ends, and nobody may take the
            // engine for running meanwhile.
            m_running = !m_stopRequested;
            if (m_stopRequested)
                m_poller->exit();
        }
        // The engine lives until it is stopped, also while no client has anything pending.
        m_poller->runUntilExit();
        if (loopEndCheck())
            loopEndCheck()();
        Tracker::getInstance()->sendEvent("exit", {{"time", std::to_string(secondsSinceStart())}});
        stopManagers();
        closeAnalytics();
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_running = false;
        return 0;
    } catch (...) {
        // Whatever broke the loop, still save what the managers keep and close the
        // analytics session, so that nothing is lost and a restart in this process works.
        abandonStart();
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        LOG_FATAL("Uncatched exception from main loop");
        m_running = false;
        return -1;
    }
}

void Tamsken::abandonStart()
{
    guarded("Stopping the managers", [this] { stopManagers(); });
    guarded("Closing the analytics session", [this] { closeAnalytics(); });
}

void Tamsken::initDownloadManager()
{
    // Chunk writes and data flushes leave the loop for a thread of their own. Each part
    // counts as started before its start, so that one that fails half-way is stopped too.
    m_diskWorkerStarted = true;
    VirtualFileManager::getInstance()->startDiskWorker(m_poller.get());
    m_downloadStarted = true;
    DownloadManager::getInstance()->start(m_poller.get());
}

void Tamsken::initSearchManager()
{
    m_searchStarted = true;
    SearchManager::getInstance()->start(m_poller.get());
}

void Tamsken::initShareManager()
{
    // The share manager starts its own thread and loop.
    ShareManager::getInstance()->start(m_poller.get());
}

void Tamsken::initUploadManager()
{
    // Gives the upload manager the engine loop and the loop's current second.
    UploadManager::getInstance()->setPoller(m_poller.get());
}

void Tamsken::stopManagers()
{
    // Share first (it joins its thread), then search; downloads save their lists last.
    if (ShareManager* share = ShareManager::peekInstance())
        share->stop();
    if (m_searchStarted) {
        m_searchStarted = false;
        SearchManager::getInstance()->stop();
    }
    // The writes in flight land (and their outcomes run) before the lists are saved.
    if (m_diskWorkerStarted) {
        m_diskWorkerStarted = false;
        VirtualFileManager::getInstance()->stopDiskWorker();
    }
    if (m_downloadStarted) {
        m_downloadStarted = false;
        DownloadManager::getInstance()->stop();
    }
}

void Tamsken::closeAnalytics()
{
    YktTracker* tracker = Tracker::getInstance()->getTracker();
    tracker->stopSession();
    tracker->dispatch();
}

void Tamsken::stop()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_running = false;
    m_stopRequested = true;
    if (m_prioritiesReady)
        m_poller->exit();
}

bool Tamsken::isRunning() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_running;
}

uint16_t Tamsken::getHttpPort() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_httpPort;
}

std::string Tamsken::getAuthToken() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_authToken;
}

void Tamsken::setHttpPort(uint16_t port)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_httpPort = port;
}

void Tamsken::setAuthToken(const std::string& token)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_authToken = token;
}

#include "TamskenFacade.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <set>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "Poller.h"
#include "Tamsken.h"
#include "netcore/ClientManager.h"
#include "downloads/DownloadManager.h"
#include "share/ShareManager.h"
#include "Log.h"
#include "EngineSteps.h"
#include "File.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "Settings.h"
#include "LoopbackCollector.h"
#include "LoopbackSocket.h"
#include "LoopCloseWatch.h"
#include "OpenFds.h"
#include "TestHub.h"
#include "Uploader.h"
#include "YktEvent.h"
#include "YktTransaction.h"
#include "WaitFor.h"

namespace
{
// Notes on the engine loop whether the engine counts as running.
class RecordRunning : public Poller::Task
{
public:
    RecordRunning(TamskenFacade& facade, int& running) : m_facade(facade), m_running(running) {}
    void run() override { m_running = m_facade.isRunning() ? 1 : 0; }

private:
    TamskenFacade& m_facade;
    int& m_running;
};

class EngineThread
{
public:
    EngineThread() : m_thread([this] { m_result = startAndRunEngine(); }) {}
    ~EngineThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int join()
    {
        m_thread.join();
        return m_result;
    }

private:
    int m_result = -2;
    std::thread m_thread;
};
} // namespace

TEST(TamskenTest, startsStopsAndRestartsInOneProcessWithoutLeakingDescriptors)
{
    TamskenFacade facade(0, nullptr);
    int descriptorsAfterFirstRun = -1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(facade.isRunning());
        EngineThread engine;
        ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
        facade.stop();
        EXPECT_EQ(engine.join(), 0);
        // After run returns the engine object is gone; asking makes a fresh, idle one.
        EXPECT_FALSE(facade.isRunning());
        if (round == 0)
            descriptorsAfterFirstRun = openFdCount();
        else
            EXPECT_LE(openFdCount(), descriptorsAfterFirstRun);
    }
}

// Every socket leaves the engine's loop before it closes: once closed, its number may
// go to another thread's descriptor (the analytics upload's, say) before the deletion.
TEST(TamskenTest, engineTakesEverySocketOffItsLoopBeforeClosingIt)
{
    LoopCloseWatch watch;
    {
        TamskenFacade facade(0, nullptr);
        EngineThread engine;
        ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
        facade.stop();
        ASSERT_EQ(engine.join(), 0);
    }
    EXPECT_EQ(watch.closedBeforeRemoved(), std::vector<std::string> {});
}

TEST(TamskenTest, stopDuringStartStepsEndsTheLoopRightAfterItStarts)
{
    // The plug-in may be released at any point of the start steps.
    for (int stopBeforeStep = 0; stopBeforeStep < 3; ++stopBeforeStep) {
        SCOPED_TRACE(stopBeforeStep);
        int runningInLoop = -1;
        TamskenFacade facade(0, nullptr);
        facade.isRunning();   // the engine object exists, as a plug-in worker makes it
        std::thread engineThread([&] {
            if (stopBeforeStep == 0)
                facade.stop();
            facade.initTracking();
            if (stopBeforeStep == 1)
                facade.stop();
            facade.init();
            if (stopBeforeStep == 2)
                facade.stop();
            facade.initDownloadManager();
            facade.initSearchManager();
            facade.initShareManager();
            facade.initUploadManager();
            // What the loop's one pass sees: nobody may take a stopped engine for running.
            Tamsken::getInstance()->getPoller().post(new RecordRunning(facade, runningInLoop));
            EXPECT_EQ(facade.run(), 0);
        });
        engineThread.join();
        EXPECT_EQ(runningInLoop, 0);
        EXPECT_FALSE(facade.isRunning());
    }
}

// A start step that fails deletes the engine object with all it started: no client stays
// in the registry, no manager runs, and the next start is a clean one.
TEST(TamskenTest, failedStartStepLeavesNothingStartedAndAllowsACleanStart)
{
    using Step = TamskenFacade::StartStep;
    TamskenFacade facade(0, nullptr);
    for (const Step failing : {Step::Tracking, Step::Clients, Step::DownloadManager, Step::SearchManager,
                               Step::ShareManager, Step::UploadManager}) {
        SCOPED_TRACE(int(failing));
        TamskenFacade::setStepCheck([failing](Step step) {
            if (step == failing)
                throw std::runtime_error("step failed");
        });
        facade.isRunning();
        std::thread engineThread([&] { EXPECT_THROW(startAndRunEngine(facade), std::runtime_error); });
        engineThread.join();
        TamskenFacade::setStepCheck({});
        EXPECT_EQ(ClientManager::getInstance()->size(), 0u);
        EXPECT_EQ(ShareManager::getInstance()->getPoller(), nullptr);
        EXPECT_FALSE(facade.isRunning());

        EngineThread engine;
        ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
        EXPECT_EQ(ClientManager::getInstance()->size(), 6u);
        EXPECT_NE(facade.getHttpPort(), 0);
        facade.stop();
        EXPECT_EQ(engine.join(), 0);
    }
}

TEST(TamskenTest, stopWithNoEngineObjectMakesNone)
{
    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    facade.stop();
    ASSERT_EQ(engine.join(), 0);
    Log::flush();   // the start's lines come before the capture
    ::testing::internal::CaptureStdout();
    facade.stop();
    Log::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Daemon starting"), std::string::npos);
}

TEST(TamskenTest, stopFromManyThreadsWhileTheEngineRunsAndIsDeleted)
{
    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                facade.isRunning();
                facade.getHttpPort();
                facade.getAuthToken();
            }
            facade.stop();
        });
    }
    for (auto& t : askers)
        t.join();
    EXPECT_EQ(engine.join(), 0);
}

TEST(TamskenTest, logsStartLinesAndCreatesDataFolders)
{
    Log::flush();
    ::testing::internal::CaptureStdout();
    {
        TamskenFacade facade(0, nullptr);
        EngineThread engine;
        ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
        facade.stop();
        engine.join();
        facade.isRunning();   // a fresh engine object logs its start lines again
    }
    Log::flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LOG_TRACE: -------------------- Daemon starting-------------------------\n"
                       "LOG_TRACE: Version: 1.0.7\n"
                       "LOG_TRACE: data path is \"" + dataPath + "\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LOG_TRACE: Init Tamsken object started\n"), std::string::npos);
    EXPECT_NE(out.find("LOG_TRACE: Init Tamsken object finished\n"), std::string::npos);
    EXPECT_NE(out.find("LOG_INFO: Download directory is " + dataPath + "Downloads/\n"), std::string::npos)
        << out;
    // Every line has a level prefix.
    std::istringstream lines(out);
    const std::vector<std::string> prefixes = {"LOG_TRACE: ", "LOG_DEBUG: ", "LOG_INFO: ",
                                               "LOG_WARN: ", "LOG_ERROR: ", "LOG_FATAL: "};
    for (std::string line; std::getline(lines, line);) {
        bool prefixed = false;
        for (const std::string& prefix : prefixes)
            prefixed = prefixed || line.rfind(prefix, 0) == 0;
        EXPECT_TRUE(prefixed) << line;
    }

    EXPECT_EQ(dataPath, std::string(std::getenv("XDG_DATA_HOME")) + "/tamsken/");
    EXPECT_TRUE(std::filesystem::is_directory(dataPath + "dump"));
}

TEST(TamskenTest, startAndStopQueueEnvInfoStartAndExitEvents)
{
    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    facade.stop();
    ASSERT_EQ(engine.join(), 0);

    // No collector address is set, so the events wait in the queue database.
    ASSERT_TRUE(waitEngineEventsStored());
    SQLiteHandler reader(engineEventsFile());
    std::map<std::string, std::map<std::string, std::string>> last;
    for (YktTransaction* row : reader.loadTransactions()) {
        EXPECT_EQ(row->getEvent()->getServiceType(), 2);
        last[row->getEvent()->getEventName()] = row->getEvent()->getEventParams();
        delete row;
    }
    ASSERT_EQ(last.count("env/info"), 1u);
    EXPECT_EQ(last["env/info"]["total_free_bytes"], "0");
    EXPECT_GT(std::stoull(last["env/info"]["free_bytes"]), 0u);
    ASSERT_EQ(last.count("start"), 1u);
    ASSERT_EQ(last.count("exit"), 1u);
    // Whole seconds since the engine object was made: a quick start and stop is 0 or 1.
    EXPECT_LE(std::stoi(last["start"]["time"]), 1);
    EXPECT_LE(std::stoi(last["exit"]["time"]), 1);
}

// An exception that leaves the run loop is logged at fatal level; the managers still stop
// and save what they keep, the analytics session still closes, run returns -1, and the
// engine starts again in the same process.
TEST(TamskenTest, exceptionFromTheLoopIsLoggedAndTheManagersStillStop)
{
    Tamsken::setLoopEndCheck([] { throw std::runtime_error("loop broke"); });
    TamskenFacade facade(0, nullptr);
    std::remove((dataPath + "sources_cache.xml").c_str());
    int result = 0;
    Log::flush();
    ::testing::internal::CaptureStdout();
    {
        EngineThread engine;
        EXPECT_TRUE(waitFor([&] { return facade.isRunning(); }));
        EXPECT_NE(ShareManager::getInstance()->getPoller(), nullptr);
        facade.stop();
        result = engine.join();
    }
    Log::flush();
    const std::string log = ::testing::internal::GetCapturedStdout();
    Tamsken::setLoopEndCheck({});
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("LOG_FATAL: Uncatched exception from main loop"), std::string::npos) << log;
    EXPECT_FALSE(facade.isRunning());
    EXPECT_EQ(ShareManager::getInstance()->getPoller(), nullptr);
    EXPECT_EQ(DownloadManager::getInstance()->getPoller(), nullptr);
    EXPECT_TRUE(File::exists(dataPath + "sources_cache.xml"));

    EngineThread again;
    EXPECT_TRUE(waitFor([&] { return facade.isRunning(); }));
    facade.stop();
    EXPECT_EQ(again.join(), 0);
}

// The collector address is the user's setting in conf.xml; with it the engine's own
// events reach the collector and leave the queue.
TEST(TamskenTest, engineDeliversItsEventsToTheCollectorOfItsSettings)
{
    LoopbackCollector collector;
    initDataPaths();
    File::ensureDirectory(dataPath);
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::AnalyticsCollector, collector.address());
    ASSERT_TRUE(settings->save(dataPath + "conf.xml"));
    settings->set(Settings::StrSetting::AnalyticsCollector, "");   // only the file says it

    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    facade.stop();
    ASSERT_EQ(engine.join(), 0);

    std::set<std::string> names;
    ASSERT_TRUE(waitFor([&] {
        for (const LoopbackCollector::Request& request : collector.requests()) {
            const size_t start = request.target.find("&t=");
            if (start != std::string::npos)
                names.insert(request.target.substr(start + 3, request.target.find('&', start + 3) - start - 3));
        }
        // Names as sent, escaped.
        return names.count("env%2finfo") && names.count("start") && names.count("exit");
    })) << ::testing::PrintToString(names);
    EXPECT_EQ(collector.requests().front().target.rfind("/2/collect/2?uid=", 0), 0u);
    EXPECT_EQ(collector.requests().front().userAgent.rfind("Tamsken/", 0), 0u);

    std::remove((dataPath + "conf.xml").c_str());
    Settings::destroyInstance();
    Uploader::setCollectorAddress("");
}

TEST(TamskenTest, engineLogsIntoTheHubOfItsSettingsAndStaysThereWhileUsersJoin)
{
    TestHub hub;
    // The hub address comes from conf.xml, as a user would configure it.
    initDataPaths();
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
    settings->set(Settings::IntSetting::HubPort, hub.port());
    settings->set(Settings::StrSetting::Nick, "engine_user");
    File::ensureDirectory(dataPath);
    ASSERT_TRUE(settings->save(dataPath + "conf.xml"));

    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return hub.isOnline("engine_user"); }));
    const int index = hub.indexOf("engine_user");
    EXPECT_EQ(hub.received(static_cast<size_t>(index)).rfind("$Supports UserIP2|$Key ", 0), 0u);

    // Another user joins: the hub announces it with $Hello, and our session stays.
    const int other = connectLoopback(hub.port());
    ASSERT_GE(other, 0);
    const std::string login = "$Key x|$ValidateNick other_user|";
    ASSERT_EQ(send(other, login.data(), login.size(), MSG_NOSIGNAL), static_cast<ssize_t>(login.size()));
    ASSERT_TRUE(waitFor([&] { return hub.isOnline("other_user"); }));
    ASSERT_TRUE(waitFor([&] {
        return hub.delivered(static_cast<size_t>(index)).find("$Hello other_user|") != std::string::npos;
    }));
    EXPECT_TRUE(hub.isOnline("engine_user"));
    EXPECT_EQ(hub.connectionCount(), 2u);
    close(other);

    facade.stop();
    EXPECT_EQ(engine.join(), 0);
    EXPECT_TRUE(waitFor([&] { return !hub.isOnline("engine_user"); }));
    // The next test starts from the built-in settings again.
    std::remove((dataPath + "conf.xml").c_str());
    Settings::destroyInstance();
}

TEST(TamskenTest, engineWithNothingPendingKeepsRunningUntilStopped)
{
    // No hub answers on this machine's namespace and nothing else is pending: the loop
    // must still wait for the stop instead of ending on its own.
    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // quiet time, not a wait for an event
    EXPECT_TRUE(facade.isRunning());
    facade.stop();
    EXPECT_EQ(engine.join(), 0);
}

TEST(TamskenTest, runningEngineServesItsApiOnTheReportedPortWithTheToken)
{
    TamskenFacade facade(0, nullptr);
    EngineThread engine;
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }));
    const uint16_t port = facade.getHttpPort();
    const std::string token = facade.getAuthToken();
    ASSERT_NE(port, 0);
    ASSERT_FALSE(token.empty());

    // curl as the outside client: the token opens the API, a wrong one does not.
    auto status = [&](const std::string& query, const std::string& route = "/version") {
        const std::string command = "curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:"
                                    + std::to_string(port) + route + query + "'";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[64];
            while (fgets(buffer, sizeof(buffer), pipe))
                out += buffer;
            pclose(pipe);
        }
        return out;
    };
    EXPECT_EQ(status("?auth_token=" + token), "200");
    EXPECT_EQ(status("?auth_token=1" + token), "403");
    // The routes reach the managers the start steps started.
    EXPECT_EQ(status("?auth_token=" + token, "/status"), "200");
    EXPECT_EQ(status("?auth_token=" + token, "/downloads/list"), "200");
    EXPECT_EQ(status("?auth_token=" + token, "/share/list"), "200");
    facade.stop();
    EXPECT_EQ(engine.join(), 0);
}

TEST(TamskenTest, configPathComesFromTheLastDashCWithAValue)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string expected;   // empty: the default path in the data folder
    };
    const Case cases[] = {
        {{"host", "-c", "/tmp/a.xml", "-c", "/tmp/Настройки b.xml"}, "/tmp/Настройки b.xml"},
        {{"host", "-c", "/tmp/a.xml", "-c"}, "/tmp/a.xml"},
        {{"host", "-c"}, ""},
        {{"host", "/tmp/x.xml"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Settings::destroyInstance();
        std::vector<char*> argv;
        for (const std::string& a : c.arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        TamskenFacade facade(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(Settings::getInstance()->getConfigPath(),
                  c.expected.empty() ? dataPath + "conf.xml" : c.expected);
    }
    Settings::destroyInstance();
}

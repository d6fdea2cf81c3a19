// A queue several times the descriptor limit: real engine processes, each held to a low
// limit, take every add with its data file, start again on that queue, answer, log in to
// the hub and download a new file from eiskaltdcpp-daemon.
#include "TamskenFacade.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "EiskaltPeer.h"
#include "EngineProcess.h"
#include "EngineSteps.h"
#include "File.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TTHValue.h"
#include "TestContent.h"
#include "TestHub.h"
#include "WaitFor.h"

using namespace std::chrono_literals;

namespace
{
// The child's XDG_DATA_HOME and descriptor limit; only the child sees them.
constexpr const char* ChildDataVariable = "QUARN_QUEUE_LIMIT_DATA";
constexpr const char* ChildLimitVariable = "QUARN_QUEUE_LIMIT_FDS";
constexpr int Limit = 256;
constexpr int Queued = 4 * Limit;
constexpr size_t FileSize = 2 * 1024 * 1024;

bool answered(const std::string& answer, const char* status)
{
    return answer.rfind(std::string("HTTP/1.1 ") + status, 0) == 0;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
} // namespace

// The engine of the data folder the parent hands over, under a descriptor limit it cannot
// raise (soft = hard), as the plug-in starts it; writes api.txt once it runs.
TEST(TamskenQueueLimitChild, runsTheEngineUnderTheGivenLimit)
{
    const char* data = getenv(ChildDataVariable);
    const char* fds = getenv(ChildLimitVariable);
    if (!data || !fds)
        GTEST_SKIP() << "runs only as the child of TamskenQueueLimitTest";
    setenv("XDG_DATA_HOME", data, 1);
    const rlimit limit {static_cast<rlim_t>(std::atoi(fds)), static_cast<rlim_t>(std::atoi(fds))};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(runEngineWritingApi(data), 0);
}

TEST(TamskenQueueLimitTest, aQueueFourTimesTheLimitStartsAgainLogsInAndDownloads)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    Sandbox box;
    TestHub hub;
    const std::string content = makeContent(FileSize);
    box.writeFile("peer-share/movie.bin", content);
    EiskaltPeer peer(box.path() + "/peer", "peer");
    std::string why;
    ASSERT_TRUE(peer.waitReady(why)) << why;
    ASSERT_TRUE(peer.shareAndJoin(box.path() + "/peer-share/", hub.port(), "peer", {}, why)) << why << peer.log() << hub.describe();
    const TTHValue movie = calculateTTH(Path(box.path() + "/peer-share/movie.bin", Path::File));
    ASSERT_TRUE(movie.isValid());

    const std::string xdgData = box.path() + "/xdg";
    const std::string data = xdgData + "/tamsken/";
    const std::string downloads = box.path() + "/downloads/";
    File::ensureDirectory(data);
    File::ensureDirectory(downloads);
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
    settings->set(Settings::IntSetting::HubPort, hub.port());
    settings->set(Settings::StrSetting::Nick, "queue_user");
    settings->set(Settings::StrSetting::BindAddress, "127.0.0.1");
    settings->set(Settings::StrSetting::ConnectionMode, "active");
    settings->set(Settings::StrSetting::ExternalIp, "127.0.0.1");
    settings->set(Settings::StrSetting::DownloadDirectory, downloads);
    settings->set(Settings::IntSetting::DownloadMaxChunkSize, 512 * 1024);
    ASSERT_TRUE(settings->save(data + "conf.xml"));
    Settings::destroyInstance();
    const std::vector<std::string> childVariables {std::string(ChildDataVariable) + "=" + xdgData,
                                                   std::string(ChildLimitVariable) + "=" + std::to_string(Limit)};

    // Every add answered 200 has its data file; the queue ends far past the limit.
    {
        EngineProcess engine("TamskenQueueLimitChild.*", childVariables);
        uint16_t port = 0;
        std::string token;
        ASSERT_TRUE(engine.waitForApi(data, 120s, port, token));
        for (int n = 0; n < Queued; ++n) {
            const std::string name = "file" + std::to_string(n) + ".bin";
            const std::string answer = httpGet(port, "/downloads/add?xt=urn:tree:tiger:" + numberedTTHText(n, 'Q') +
                                                         "&xl=1000000&dn=" + name + "&auth_token=" + token);
            ASSERT_TRUE(answered(answer, "200")) << n << ": " << answer;
            ASSERT_TRUE(File::exists(downloads + name + ".part")) << n;
        }
        httpGet(port, "/exit?auth_token=" + token);
        ASSERT_EQ(engine.waitForExit(60s), 0);
    }

    // The peer is a known source at the next start, as after a search that found it.
    box.writeFile("xdg/tamsken/sources_cache.xml", "<Cache><File TTH=\"" + movie.toBase32() +
                                                       "\"><Nicks><Nick>peer</Nick></Nicks></File></Cache>");
    std::remove((data + "api.txt").c_str());
    EngineProcess engine("TamskenQueueLimitChild.*", childVariables);
    uint16_t port = 0;
    std::string token;
    ASSERT_TRUE(engine.waitForApi(data, 120s, port, token)) << "the engine did not start again";
    std::string status;
    ASSERT_TRUE(waitFor([&] {
        status = httpGet(port, "/status?auth_token=" + token);
        return status.find("<HubConnection>connected</HubConnection>") != std::string::npos;
    }, 60s)) << status;
    const std::string listed = httpGet(port, "/downloads?auth_token=" + token);
    ASSERT_TRUE(answered(listed, "200")) << listed.substr(0, 300);
    EXPECT_EQ(count(listed, "<TTH>QQQQ"), static_cast<size_t>(Queued));
    EXPECT_EQ(count(listed, "<Error>"), 0u);

    const std::string added = httpGet(port, "/downloads/add?xt=urn:tree:tiger:" + movie.toBase32() + "&xl=" +
                                                std::to_string(FileSize) + "&dn=movie.bin&auth_token=" + token);
    ASSERT_TRUE(answered(added, "200")) << added;
    ASSERT_TRUE(waitFor([&] { return box.readFile("downloads/movie.bin") == content; }, 120s)) << peer.log();
    httpGet(port, "/exit?auth_token=" + token);
    EXPECT_EQ(engine.waitForExit(60s), 0);
}

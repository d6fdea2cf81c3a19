// Real engine processes killed with SIGKILL at random moments while they download a large
// file from eiskaltdcpp-daemon and save conf.xml for a stream of /settings/set requests.
// After every kill the stored files parse; at the end the file is whole, under its own
// name, listed once as completed and no longer queued.
#include "TamskenFacade.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EiskaltPeer.h"
#include "EngineProcess.h"
#include "EngineSteps.h"
#include "Exception.h"
#include "File.h"
#include "Sandbox.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "TestContent.h"
#include "TestHub.h"
#include "WaitFor.h"

using namespace std::chrono_literals;

namespace
{
// The child's XDG_DATA_HOME; only the child sees it.
constexpr const char* ChildDataVariable = "QUARN_CRASH_DATA";
constexpr int Kills = 20;
constexpr size_t FileSize = 3 * 1024 * 1024;
// Slow enough that the kills spread over the whole download and its finishing.
constexpr int64_t SpeedLimit = 1500 * 1024;

// Parses a stored XML file the way the engine reads it; false when it does not parse.
bool parses(const std::string& path, std::string& why)
{
    if (!File::exists(path))
        return true;
    try {
        File file(path, File::Read, File::Open);
        SimpleXML xml;
        xml.fromXML(file.readAll());
        return true;
    } catch (const Exception& e) {
        why = path + ": " + e.getError();
        return false;
    }
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One engine process on the data folder, whose temporary folders go below tmp, which
// outlives every kill.
std::unique_ptr<EngineProcess> startEngine(const std::string& xdgData, const std::string& tmp)
{
    return std::make_unique<EngineProcess>(
        "TamskenCrashChild.*", std::vector<std::string> {std::string(ChildDataVariable) + "=" + xdgData, "TMPDIR=" + tmp});
}

// The settings of a user on the test hub, as the engine processes find them in conf.xml;
// callers add their own before saving.
void setHubUser(uint16_t hubPort, const std::string& nick)
{
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
    settings->set(Settings::IntSetting::HubPort, hubPort);
    settings->set(Settings::StrSetting::Nick, nick);
    settings->set(Settings::StrSetting::BindAddress, "127.0.0.1");
}

// Starts an engine process on the data folder (xdgData + "/tamsken/") and waits until
// it writes the port and token of its API.
void startAndReadApi(const Sandbox& box, const std::string& xdgData, std::unique_ptr<EngineProcess>& engine,
                     uint16_t& port, std::string& token)
{
    const std::string data = xdgData + "/tamsken/";
    std::remove((data + "api.txt").c_str());
    engine = startEngine(xdgData, box.path() + "/tmp");
    ASSERT_TRUE(engine->started());
    ASSERT_TRUE(waitFor([&] { return File::exists(data + "api.txt"); }, 60s));
    const std::string api = File(data + "api.txt", File::Read, File::Open).readAll();
    port = static_cast<uint16_t>(std::stoi(api.substr(0, api.find(' '))));
    token = api.substr(api.find(' ') + 1);
}

} // namespace

// The engine of the data folder the crash test hands over, started as the plug-in starts
// it; it writes its API port and token to api.txt once it runs, and runs until killed or
// told to exit.
TEST(TamskenCrashChild, runsTheEngineOfTheGivenDataFolder)
{
    const char* data = getenv(ChildDataVariable);
    if (!data)
        GTEST_SKIP() << "runs only as the child of TamskenCrashTest";
    setenv("XDG_DATA_HOME", data, 1);
    EXPECT_EQ(runEngineWritingApi(data), 0);
}

TEST(TamskenCrashTest, downloadAndSettingsSurviveKillsAtRandomMoments)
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
    const TTHValue tth = calculateTTH(Path(box.path() + "/peer-share/movie.bin", Path::File));
    ASSERT_TRUE(tth.isValid());

    // The engine's folders, and the settings a user would have saved.
    const std::string xdgData = box.path() + "/xdg";
    const std::string data = xdgData + "/tamsken/";
    const std::string downloads = box.path() + "/downloads/";
    File::ensureDirectory(data);
    File::ensureDirectory(downloads);
    File::ensureDirectory(box.path() + "/tmp/");
    setHubUser(hub.port(), "crash_user");
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::ConnectionMode, "active");
    settings->set(Settings::StrSetting::ExternalIp, "127.0.0.1");
    settings->set(Settings::StrSetting::DownloadDirectory, downloads);
    settings->set(Settings::IntSetting::DownloadMaxChunkSize, 512 * 1024);
    settings->set(Settings::IntSetting::DoNotShareDownloaded, 1);
    settings->set(Settings::Int64Setting::DownloadSpeed, SpeedLimit);
    ASSERT_TRUE(settings->save(data + "conf.xml"));
    Settings::destroyInstance();
    // The peer is a known source at every start, as after a search that found it.
    const std::string cache = "<Cache><File TTH=\"" + tth.toBase32() + "\"><Nicks><Nick>peer</Nick></Nicks></File></Cache>";

    const unsigned seed = std::random_device {}();
    std::mt19937 random(seed);
    // The first chunk arrives about two seconds after the start (schedule, connect, handshake).
    std::uniform_int_distribution<int> lifetime(800, 6000);   // ms from "running" to the kill
    auto start = [&](std::unique_ptr<EngineProcess>& engine, uint16_t& port, std::string& token) {
        box.writeFile("xdg/tamsken/sources_cache.xml", cache);
        startAndReadApi(box, xdgData, engine, port, token);
    };

    int slots = 1;
    for (int round = 0; round < Kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::unique_ptr<EngineProcess> engine;
        uint16_t port = 0;
        std::string token;
        const auto spawned = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(start(engine, port, token));
        const auto startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
        if (round == 0) {
            const std::string added = httpGet(port, "/downloads/add?xt=urn:tree:tiger:" + tth.toBase32() + "&xl=" +
                                                        std::to_string(FileSize) + "&dn=movie.bin&auth_token=" + token);
            ASSERT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
        }
        // conf.xml is saved again and again up to the kill.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime(random));
        while (std::chrono::steady_clock::now() < end) {
            slots = slots % 50 + 1;
            httpGet(port, "/settings/set?name=DownloadSlots&value=" + std::to_string(slots) + "&auth_token=" + token);
        }
        engine->kill();
        // Where the kill struck, for the log: bytes in the data file, and the lists.
        const int64_t part = File::getSizeOf(downloads + "movie.bin.part");
        std::cout << "round " << round << ": started in " << startup.count() << " ms, .part " << part << ", final " << File::getSizeOf(downloads + "movie.bin")
                  << ", side file " << File::exists(data + "Incomplete/" + tth.toBase32() + ".xml") << ", completed "
                  << count(box.readFile("xdg/tamsken/completed.xml"), tth.toBase32()) << std::endl;

        for (const std::string& file : {data + "conf.xml", data + "completed.xml", data + "Incomplete/downloads.xml",
                                        data + "Incomplete/" + tth.toBase32() + ".xml"}) {
            EXPECT_TRUE(parses(file, why)) << why;
        }
        EXPECT_NE(box.readFile("xdg/tamsken/conf.xml").find("<DownloadSlots type=\"int\">"), std::string::npos);
        EXPECT_LE(count(box.readFile("xdg/tamsken/completed.xml"), tth.toBase32()), 1u);
    }

    // A last run finishes whatever is left and verifies the file.
    std::unique_ptr<EngineProcess> engine;
    uint16_t port = 0;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(start(engine, port, token));
    // Verified in this run or an earlier one: the side file that marks a finished file
    // as unverified is gone (a record read back after a restart is "Unknown" again).
    std::string completed;
    ASSERT_TRUE(waitFor([&] {
        completed = httpGet(port, "/downloads/completed?auth_token=" + token);
        return completed.find(tth.toBase32()) != std::string::npos
            && completed.find("VerifyingDownload") == std::string::npos
            && !File::exists(data + "Incomplete/" + tth.toBase32() + ".xml");
    }, 120s)) << completed << "\nseed " << seed << "\n" << peer.log();
    EXPECT_EQ(completed.find("DownloadInvalid"), std::string::npos) << completed;
    httpGet(port, "/exit?auth_token=" + token);
    EXPECT_EQ(engine->waitForExit(30s), 0);

    EXPECT_TRUE(box.readFile("downloads/movie.bin") == content) << "seed " << seed;
    const std::vector<Path> files = File::listDirectory(Path(downloads, Path::Directory), "*");
    ASSERT_EQ(files.size(), 1u);   // no ".part", no "movie(1).bin"
    EXPECT_EQ(count(box.readFile("xdg/tamsken/completed.xml"), tth.toBase32()), 1u);
    EXPECT_EQ(count(box.readFile("xdg/tamsken/Incomplete/downloads.xml"), tth.toBase32()), 0u);
    EXPECT_FALSE(File::exists(data + "Incomplete/" + tth.toBase32() + ".xml"));
}

// Adds and deletes answered 200 are stored: killed at random moments while the page adds
// one download after another (and deletes every fifth), the engine lists after each
// restart every answered add that was not deleted and no answered delete. The queue grows
// over the rounds, so the kills also strike while the whole list is written again.
TEST(TamskenCrashTest, answeredAddsAndDeletesSurviveKillsAtRandomMoments)
{
    Sandbox box;
    TestHub hub;
    const std::string xdgData = box.path() + "/xdg";
    const std::string data = xdgData + "/tamsken/";
    File::ensureDirectory(data);
    File::ensureDirectory(box.path() + "/downloads/");
    File::ensureDirectory(box.path() + "/tmp/");
    setHubUser(hub.port(), "crash_adder");
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::DownloadDirectory, box.path() + "/downloads/");
    ASSERT_TRUE(settings->save(data + "conf.xml"));
    Settings::destroyInstance();

    const unsigned seed = std::random_device {}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> lifetime(200, 1000);   // ms of adds before the kill
    std::vector<std::string> kept;
    std::vector<std::string> deleted;
    int next = 0;
    constexpr int Rounds = 4;
    for (int round = 0; round <= Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::unique_ptr<EngineProcess> engine;
        uint16_t port = 0;
        std::string token;
        ASSERT_NO_FATAL_FAILURE(startAndReadApi(box, xdgData, engine, port, token));

        // What the restart lists: everything answered before the last kill.
        const std::string listed = httpGet(port, "/downloads?auth_token=" + token);
        ASSERT_EQ(listed.rfind("HTTP/1.1 200", 0), 0u) << listed.substr(0, 200);
        for (const std::string& tth : kept)
            ASSERT_NE(listed.find(tth), std::string::npos) << "answered add lost: " << tth;
        for (const std::string& tth : deleted)
            ASSERT_EQ(listed.find(tth), std::string::npos) << "answered delete undone: " << tth;
        if (round == Rounds)
            break;

        std::atomic<bool> stop {false};
        std::thread adder([&] {
            for (int i = 0; !stop && i < 4000; ++i) {
                if (i % 5 == 4 && !kept.empty()) {
                    const std::string tth = kept.back();
                    kept.pop_back();
                    if (httpGet(port, "/downloads/del?xt=urn:tree:tiger:" + tth + "&auth_token=" + token).rfind("HTTP/1.1 200", 0) != 0)
                        return;   // killed meanwhile: the delete may be stored already
                    deleted.push_back(tth);
                    continue;
                }
                const std::string tth = numberedTTHText(next++);
                const std::string answer = httpGet(port, "/downloads/add?xt=urn:tree:tiger:" + tth + "&xl=1000&dn=f" + tth +
                                                             ".bin&auth_token=" + token);
                if (answer.rfind("HTTP/1.1 200", 0) != 0)
                    return;   // killed meanwhile: whether it is stored is open
                kept.push_back(tth);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(random)));
        engine->kill();
        stop = true;
        adder.join();
        std::cout << "round " << round << ": " << kept.size() << " queued, " << deleted.size() << " deleted" << std::endl;
    }
}

// Hubs hold a changed $MyINFO back from other users for many minutes, and relay no
// searches to users who share nothing: after an unclean end, the login's first $MyINFO
// already carries the share as share.xml stored it.
TEST(TamskenCrashTest, theFirstMyINFOAfterAKillCarriesTheStoredShare)
{
    Sandbox box;
    TestHub hub;
    const std::string xdgData = box.path() + "/xdg";
    const std::string data = xdgData + "/tamsken/";
    File::ensureDirectory(data);
    File::ensureDirectory(box.path() + "/tmp/");
    constexpr int Files = 300;
    int64_t shared = 0;
    for (int i = 0; i < Files; ++i) {
        box.writeFile("share/f" + std::to_string(i) + ".bin", makeContent(1000 + i));
        shared += 1000 + i;
    }
    setHubUser(hub.port(), "crash_sharer");
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::ConnectionMode, "active");
    settings->set(Settings::StrSetting::ExternalIp, "127.0.0.1");
    ASSERT_TRUE(settings->save(data + "conf.xml"));
    Settings::destroyInstance();
    // The share size of the first $MyINFO on the hub's connection; -1 before there is one.
    const auto firstShareSize = [&](size_t connection) -> int64_t {
        if (hub.connectionCount() <= connection)
            return -1;
        const std::string received = hub.received(connection);
        const size_t at = received.find("$MyINFO $ALL ");
        const size_t end = received.find('|', at);
        if (at == std::string::npos || end == std::string::npos)
            return -1;
        const std::string command = received.substr(at, end - at);
        const size_t last = command.rfind('$');
        const size_t before = command.rfind('$', last - 1);
        return std::stoll(command.substr(before + 1, last - before - 1));
    };

    std::unique_ptr<EngineProcess> engine;
    uint16_t port = 0;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(startAndReadApi(box, xdgData, engine, port, token));
    const std::string added = httpGet(port, "/share/add?name=films&path=" + box.path() + "/share&auth_token=" + token);
    ASSERT_EQ(added.rfind("HTTP/1.1 200", 0), 0u) << added;
    ASSERT_TRUE(waitFor([&] { return count(box.readFile("xdg/tamsken/share.xml"), "<File ") == Files; }, 120s));
    ASSERT_TRUE(waitFor([&] { return hub.connectionCount() == 1 && firstShareSize(0) >= 0; }, 60s));
    engine->kill();

    ASSERT_NO_FATAL_FAILURE(startAndReadApi(box, xdgData, engine, port, token));
    ASSERT_TRUE(waitFor([&] { return firstShareSize(1) >= 0; }, 60s)) << hub.received(1);
    EXPECT_EQ(firstShareSize(1), shared) << hub.received(1);
}

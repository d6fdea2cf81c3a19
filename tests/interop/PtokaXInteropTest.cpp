// The program against the hub and the clients people use, on loopback: PtokaX as the hub,
// eiskaltdcpp-daemon as the other user, in each connection mode of the program. Each
// test runs the whole engine and drives it through its HTTP API.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clients/portchecker/LoopbackPortChecker.h"
#include "Commands.h"
#include "EiskaltPeer.h"
#include "InteropKit.h"
#include "Sandbox.h"

using namespace interop;

namespace {

constexpr const char* OurNick = "tamsken_user";

// One search answer, as /search/get lists it.
struct Found
{
    std::string tth;
    std::string name;
    std::string size;
    std::string nick;
};

std::string modeName(const ::testing::TestParamInfo<std::string>& mode)
{
    return mode.param;
}

class PtokaXInteropTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startPtokaX(m_hub, m_box.path() + "/hub"));
        File::ensureDirectory(downloads());
    }
    void TearDown() override
    {
        m_engine.reset();
        m_peers.clear();
        if (m_hub)
            m_hub->stop();
    }

    std::string mode() const { return GetParam(); }
    // "auto" finds the loopback port checker and becomes active.
    std::string expectedMode() const { return mode() == "passive" ? "passive" : "active"; }
    std::string downloads() const { return m_box.path() + "/downloads/"; }

    // hubPort 0: the hub's.
    void startEngine(uint16_t hubPort = 0)
    {
        Engine::Config config;
        config.mode = mode();
        config.hubPort = hubPort != 0 ? hubPort : m_hub->port();
        config.nick = OurNick;
        config.downloads = downloads();
        config.portCheckerPort = m_portChecker.port();
        config.dataHome = m_box.path() + "/data";
        m_engine = std::make_unique<Engine>(config);
    }
    // Logged in: the hub has added us for the `sessions`th time and the mode is the one
    // expected. Having our $MyINFO is not enough: PtokaX drops a $Search that comes before
    // it has added the user, a loop turn or more later.
    bool loggedIn(size_t sessions = 1)
    {
        return waitFor([&] {
            return m_hub->count(OurNick, "CONNECTED") >= sessions && m_engine->status("HubMode") == expectedMode();
        }, 60s);
    }

    // eiskaltdcpp on the hub sharing `files` (name, content) from its folder: active when
    // we are passive, so that the two can always reach each other.
    EiskaltPeer& startPeer(const std::string& nick, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string share = m_box.path() + "/" + nick + "-share/";
        File::ensureDirectory(share);
        for (const auto& [name, content] : files)
            writeFile(share + name, content);
        m_peers.push_back(std::make_unique<EiskaltPeer>(m_box.path() + "/" + nick, nick, mode() == "passive"));
        EiskaltPeer& peer = *m_peers.back();
        std::string why;
        EXPECT_TRUE(peer.waitReady(why)) << why;
        peer.call("settings.getset", "{\"key\":\"RequireTLS\",\"value\":\"0\"}");
        peer.call("settings.getset", "{\"key\":\"HashingStartDelay\",\"value\":\"0\"}");
        if (!files.empty()) {
            peer.call("share.add", "{\"directory\":" + EiskaltPeer::quote(share) + ",\"virtname\":\"share\"}");
            peer.call("share.refresh");
            std::string shares;
            EXPECT_TRUE(waitFor([&] {
                shares = peer.call("share.list", "{\"separator\":\";\"}");
                return shares.find(";share;") != std::string::npos && shares.find(";0 B;") == std::string::npos;
            }, 30s)) << shares;
        }
        peer.call("hub.add", "{" + onHub() + ",\"enc\":\"\"}");
        // Added by the hub: only then does it pass our searches on to the peer.
        EXPECT_TRUE(waitFor([&] { return m_hub->count(nick, "CONNECTED") >= 1; }, 30s)) << peer.log();
        return peer;
    }
    std::string onHub() const { return "\"huburl\":" + EiskaltPeer::quote(m_hub->url()); }

    // Our search for the words, until an answer from `nick` for `name` came.
    Found search(const std::string& words, const std::string& name, const std::string& nick)
    {
        const std::string id = tagText(m_engine->api("/search/add", "type=ANY&q=" + Engine::escape(words)), "id");
        EXPECT_FALSE(id.empty());
        Found found;
        waitFor([&] {
            const std::string answer = m_engine->api("/search/get", "id=" + id);
            for (size_t at = answer.find("<Result>"); at != std::string::npos; at = answer.find("<Result>", at + 1)) {
                Found one {tagText(answer, "TTH", at), tagText(answer, "Name", at), tagText(answer, "Size", at),
                           tagText(answer, "Nick", at)};
                if (one.nick == nick && one.name == name)
                    found = one;
            }
            return !found.tth.empty();
        }, 60s);
        return found;
    }
    // Adds the download and waits for its verdict; true when it is valid and the file
    // has the bytes of `original`.
    ::testing::AssertionResult download(const Found& file, const std::string& original,
                                        std::chrono::seconds deadline = 120s)
    {
        const std::string added = m_engine->api("/downloads/add", "xt=urn:tree:tiger:" + file.tth + "&dn=" +
                                                                      Engine::escape(file.name) + "&xl=" + file.size);
        std::string completed;
        const bool done = waitFor([&] {
            completed = m_engine->api("/downloads/completed/list");
            return completed.find(file.tth) != std::string::npos &&
                   completed.find("VerifyingDownload") == std::string::npos;
        }, deadline);
        if (!done)
            return ::testing::AssertionFailure() << "no verdict for " << file.name << "; queue: "
                                                 << m_engine->api("/downloads/list") << " " << peerLogs();
        if (completed.find("DownloadValid") == std::string::npos)
            return ::testing::AssertionFailure() << completed;
        if (!sameBytes(downloads() + file.name, original))
            return ::testing::AssertionFailure() << downloads() + file.name << " differs from " << original;
        return ::testing::AssertionSuccess();
    }
    // Our engine, logged in, sharing one file of that size in the folder "ours"; the hub
    // has heard of the new share size.
    void shareOneFile(const std::string& name, size_t size)
    {
        const std::string folder = m_box.path() + "/ours/";
        File::ensureDirectory(folder);
        writeFile(folder + name, makeContent(size, 3));
        startEngine();
        ASSERT_TRUE(loggedIn()) << m_hub->commandLog();
        m_engine->api("/share/add", "name=ours&path=" + Engine::escape(m_box.path() + "/ours"));
        ASSERT_TRUE(waitFor([&] { return m_engine->status("ShareSize") == std::to_string(size); }, 60s))
            << m_engine->api("/share/list");
        // The hub passes searches only to users who share something: it learns the size
        // in the next $MyINFO slot.
        ASSERT_TRUE(waitFor([&] {
            return m_hub->commandLog().find("$" + std::to_string(size) + "$|") != std::string::npos;
        }, 45s)) << m_hub->commandLog();
    }
    std::string peerLogs() const
    {
        std::string logs;
        for (const auto& peer : m_peers)
            logs += peer->log();
        return logs;
    }

    Sandbox m_box;
    LoopbackPortChecker m_portChecker;
    std::unique_ptr<PtokaXHub> m_hub;
    std::unique_ptr<Engine> m_engine;
    std::vector<std::unique_ptr<EiskaltPeer>> m_peers;
    int m_polls = 0;
};

// The hub sends our address only to clients that ask for it (UserIP2), and only after our
// first $MyINFO; it drops a user who sends none within a minute. We log in, in the mode of
// the settings, and stay.
TEST_P(PtokaXInteropTest, logsInWithTheModeOfTheSettings)
{
    startEngine();
    ASSERT_TRUE(loggedIn()) << m_hub->commandLog();
    EXPECT_EQ(m_engine->status("HubConnection"), "connected");
    // The hub logs $Supports before it knows the nick.
    EXPECT_NE(m_hub->commandLog().find(" 127.0.0.1 Supports $Supports UserIP2|"), std::string::npos)
        << m_hub->commandLog();
    EXPECT_EQ(m_hub->count(OurNick, "DISCONNECTED"), 0u) << m_hub->commandLog();
}

// Search, then two downloads in a row from the same eiskaltdcpp: the second must not wait
// for the peer to give up the first connection.
TEST_P(PtokaXInteropTest, searchesAndDownloadsTwoFilesInARowFromEiskaltdcpp)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    const std::string movie = makeContent(3 * 1024 * 1024 + 12345, 1);
    const std::string trailer = makeContent(700 * 1024, 2);
    startPeer("peer", {{"movie.bin", movie}, {"trailer.bin", trailer}});
    startEngine();
    ASSERT_TRUE(loggedIn()) << m_hub->commandLog();

    const Found first = search("movie", "movie.bin", "peer");
    ASSERT_FALSE(first.tth.empty()) << m_hub->commandLog();
    EXPECT_EQ(first.tth, rhashTTH(m_box.path() + "/peer-share/movie.bin"));
    EXPECT_TRUE(download(first, m_box.path() + "/peer-share/movie.bin"));

    const Found second = search("trailer", "trailer.bin", "peer");
    ASSERT_FALSE(second.tth.empty()) << m_hub->commandLog();
    // A stalled second download waits minutes for the peer's old connection to time out.
    EXPECT_TRUE(download(second, m_box.path() + "/peer-share/trailer.bin", 90s));
}

// A download queued before the login (as after a restart that left no sources cache)
// finds its source with the first search after the login. PtokaX adds a user a turn after
// his first $MyINFO and drops a search that comes before: the search waits for it, as
// the next round would come only minutes later.
TEST_P(PtokaXInteropTest, aDownloadQueuedBeforeTheLoginFindsItsSourceWithTheFirstSearch)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    const std::string movie = makeContent(2 * 1024 * 1024 + 17, 5);
    startPeer("peer", {{"movie.bin", movie}});
    const std::string original = m_box.path() + "/peer-share/movie.bin";
    const Found file {rhashTTH(original), "movie.bin", std::to_string(movie.size()), "peer"};

    // Nothing listens where the engine looks for its hub at first.
    startEngine(freeLoopbackPort());
    m_engine->api("/downloads/add", "xt=urn:tree:tiger:" + file.tth + "&dn=movie.bin&xl=" + file.size);
    ASSERT_NE(m_engine->api("/downloads/list").find(file.tth), std::string::npos);
    Settings::getInstance()->set(Settings::IntSetting::HubPort, m_hub->port());
    ASSERT_TRUE(loggedIn()) << m_hub->commandLog();
    // Well before the search's next round (300 s).
    EXPECT_TRUE(download(file, original, 90s)) << m_hub->commandLog();
    // In "auto" a search that went out passive before the port check found us active goes
    // out once more in the active form.
    EXPECT_LE(m_hub->count(OurNick, "Search"), mode() == "auto" ? 2u : 1u) << m_hub->commandLog();
}

// eiskaltdcpp fetches our file list and then a file from our share.
TEST_P(PtokaXInteropTest, eiskaltdcppDownloadsFromOurShare)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    const size_t size = 2 * 1024 * 1024 + 777;
    ASSERT_NO_FATAL_FAILURE(shareOneFile("ours.bin", size));
    const std::string folder = m_box.path() + "/ours/";
    const std::string tth = rhashTTH(folder + "ours.bin");

    EiskaltPeer& peer = startPeer("peer", {});
    std::string users;
    ASSERT_TRUE(waitFor([&] {
        users = peer.call("hub.getusers", "{" + onHub() + ",\"separator\":\";\"}");
        return users.find(OurNick) != std::string::npos;
    }, 30s)) << users;
    peer.call("list.download", "{" + onHub() + ",\"nick\":\"" + OurNick + "\"}");
    std::string lists;
    ASSERT_TRUE(waitFor([&] {
        lists = peer.call("list.local", "{\"separator\":\";\"}");
        return lists.find(OurNick) != std::string::npos;
    }, 60s)) << lists << peer.log();

    const std::string target = m_box.path() + "/fetched/";
    File::ensureDirectory(target);
    peer.call("queue.add", "{\"directory\":" + EiskaltPeer::quote(target) + ",\"filename\":\"ours.bin\",\"size\":" +
                               std::to_string(size) + ",\"tth\":\"" + tth + "\"}");
    peer.call("queue.matchlists");
    ASSERT_TRUE(waitFor([&] { return File::exists(target + "ours.bin"); }, 120s))
        << peer.call("queue.list") << peer.log();
    EXPECT_TRUE(sameBytes(target + "ours.bin", folder + "ours.bin"));
}

// microdc2 speaks the older protocol: it browses with "$Get files.xml.bz2$1" and $Send,
// and downloads a file with "$Get <path in the list>$1". It is active when we are passive.
TEST_P(PtokaXInteropTest, microdc2BrowsesAndDownloadsFromUs)
{
    if (!TmuxClient::isInstalled("microdc2"))
        GTEST_SKIP() << "microdc2 or tmux is not installed (scripts/packages/nmdc.txt)";
    ASSERT_NO_FATAL_FAILURE(shareOneFile("browsed.bin", 300 * 1024));
    const std::string home = m_box.path() + "/microdc2";
    File::ensureDirectory(home + "/listing/");
    File::ensureDirectory(home + "/dl/");
    const bool active = mode() == "passive";
    writeFile(home + "/config", "set nick browser\n"
                                "set listingdir " + home + "/listing\n"
                                "set downloaddir " + home + "/dl\n"
                                "set listenport " + std::to_string(freeLoopbackPort()) + "\n"
                                "set active " + (active ? "on" : "off") + "\n"
                                "connect 127.0.0.1:" + std::to_string(m_hub->port()) + "\n");
    TmuxClient client(home, "microdc2 -c " + shellQuote(home + "/config"));
    ASSERT_TRUE(waitFor([&] { return m_hub->count("browser", "MyINFO") >= 1; }, 30s)) << client.screen();

    // "browse" fetches the list in the background (once the hub has told it about us);
    // "ls" shows the list once it came.
    ASSERT_TRUE(waitFor([&] {
        const std::string screen = client.screen();
        if (screen.find("browsed.bin") != std::string::npos)
            return true;
        if (++m_polls % 20 == 1) {
            const size_t asked = screen.rfind("> browse ");
            if (asked == std::string::npos || screen.find("No such user", asked) != std::string::npos)
                client.type("browse " + std::string(OurNick));
            else
                client.type("ls ours");
        }
        return false;
    }, 60s)) << client.screen();

    client.type("get ours/browsed.bin");
    std::string stored;
    EXPECT_TRUE(waitFor([&] {
        // It keeps the folder of the list below its download folder.
        stored = run("find " + shellQuote(home + "/dl") + " -type f -name browsed.bin");
        stored = stored.substr(0, stored.find('\n'));
        return !stored.empty() && sameBytes(stored, m_box.path() + "/ours/browsed.bin");
    }, 60s)) << client.screen() << run("find " + shellQuote(home));
}

// ncdc downloads a 5 MiB file from us. For large files it first asks for a level of the
// Tiger tree ("$ADCGET tthl"), and takes a refusal for "file not available". ncdc is
// active when we are passive.
TEST_P(PtokaXInteropTest, ncdcDownloadsAFiveMiBFileFromUs)
{
    if (!TmuxClient::isInstalled("ncdc"))
        GTEST_SKIP() << "ncdc or tmux is not installed (scripts/packages/nmdc.txt)";
    const size_t size = 5 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(shareOneFile("big.bin", size));
    const std::string tth = rhashTTH(m_box.path() + "/ours/big.bin");
    const std::string home = m_box.path() + "/ncdc";
    File::ensureDirectory(home + "/dl/");
    File::ensureDirectory(home + "/inc/");
    TmuxClient client(home, "ncdc -c " + shellQuote(home));
    ASSERT_TRUE(waitFor([&] { return File::exists(home + "/db.sqlite3"); }, 20s)) << client.screen();
    client.type("/set nick ncdcuser");
    client.type("/set tls_policy disabled");
    client.type("/set download_dir " + home + "/dl");
    client.type("/set incoming_dir " + home + "/inc");
    if (mode() == "passive") {
        client.type("/set active_ip 127.0.0.1");
        client.type("/set active_port " + std::to_string(freeLoopbackPort()));
        client.type("/set active true");
    } else {
        client.type("/set active false");
    }
    client.type("/open test dchub://127.0.0.1:" + std::to_string(m_hub->port()) + "/");
    ASSERT_TRUE(waitFor([&] { return m_hub->count("ncdcuser", "MyINFO") >= 1; }, 30s)) << client.screen();

    // Our file list opens in a tab of its own, the cursor on its one folder; "d" queues
    // the folder with the file in it (asked again until the hub has told ncdc about us).
    ASSERT_TRUE(waitFor([&] {
        const std::string screen = client.screen();
        if (screen.find(" /ours") != std::string::npos)
            return true;
        if (++m_polls % 30 == 1)
            client.type("/browse " + std::string(OurNick));
        return false;
    }, 60s)) << client.screen();
    client.press("d");
    const std::string fetched = home + "/dl/ours/big.bin";
    const bool arrived = waitFor([&] { return File::exists(fetched); }, 120s);
    if (!arrived) {
        client.press("M-1");   // the main tab has the command line
        client.type("/queue");
        ADD_FAILURE() << client.screen() << m_hub->commandLog();
        return;
    }
    EXPECT_TRUE(sameBytes(fetched, m_box.path() + "/ours/big.bin"));
    EXPECT_EQ(tth, rhashTTH(fetched));
}

INSTANTIATE_TEST_SUITE_P(Modes, PtokaXInteropTest, ::testing::Values("active", "passive", "auto"),
                         modeName);

// In "auto" every new hub connection waits for the port check again: after a hub restart
// the same answer as before must still let the session log in, search and download.
class PtokaXAutoInteropTest : public PtokaXInteropTest
{
};

TEST_P(PtokaXAutoInteropTest, hubRestartThenSearchAndDownload)
{
    if (!EiskaltPeer::isInstalled())
        GTEST_SKIP() << "eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)";
    startEngine();
    ASSERT_TRUE(loggedIn()) << m_hub->commandLog();
    const size_t before = m_hub->count(OurNick, "CONNECTED");
    m_hub->stop();
    ASSERT_TRUE(waitFor([&] { return m_engine->status("HubConnection") == "disconnected"; }, 30s));
    ASSERT_TRUE(m_hub->start()) << m_hub->output();
    ASSERT_TRUE(loggedIn(before + 1)) << m_hub->commandLog();

    const std::string movie = makeContent(1024 * 1024 + 3, 4);
    startPeer("peer", {{"movie.bin", movie}});
    const Found found = search("movie", "movie.bin", "peer");
    ASSERT_FALSE(found.tth.empty()) << m_hub->commandLog();
    EXPECT_TRUE(download(found, m_box.path() + "/peer-share/movie.bin"));
}

INSTANTIATE_TEST_SUITE_P(Auto, PtokaXAutoInteropTest, ::testing::Values("auto"),
                         modeName);

} // namespace

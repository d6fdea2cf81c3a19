#include "clients/http/HTTPConnection.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DescriptorLimit.h"
#include "Path.h"
#include "RoutesTestKit.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

using httptest::RawPeer;

const std::string Hash = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The head of a stream answer; a range line only for 206.
std::string streamHead(const std::string& status, const std::string& contentType, uint64_t length,
                       const std::string& contentRange = std::string())
{
    std::string text = "HTTP/1.1 " + status + "\r\nAccess-Control-Allow-Origin: *\r\n";
    if (length != 0)
        text += "Content-Type: " + contentType + "\r\n";
    text += "Accept-Ranges: bytes\r\n";
    if (!contentRange.empty())
        text += "Content-Range: bytes " + contentRange + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\nConnection: Close\r\n"
            "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
            "\r\n";
    return text;
}

class HTTPConnectionPlayTest : public httptest::RoutesFixture
{
protected:
    void SetUp() override
    {
        RoutesFixture::SetUp();
        // Every byte value, NULs included, so a lost or shifted byte shows.
        for (int i = 0; i < 1000; ++i)
            content += static_cast<char>((i * 7 + i / 256) % 256);
        const std::string path = sandbox.writeFile("share/movie.avi", content);
        ShareManager* share = ShareManager::getInstance();
        share->start(&poller);
        ASSERT_TRUE(share->addSharedFile("movie", Path(path, Path::File), TTHValue(Hash), 1000));
        // The share loop's next tick puts the file into the index.
        ASSERT_TRUE(waitUntil([share] { return share->getFileSize(TTHValue(Hash)) == 1000; }));
    }
    void TearDown() override
    {
        // The share loop takes the file out of the index before it stops.
        ShareManager* share = ShareManager::getInstance();
        share->removeShare("movie");
        EXPECT_TRUE(waitUntil([share] { return share->getFileSize(TTHValue(Hash)) == -1; }));
        share->stop();
        RoutesFixture::TearDown();
    }
    std::string play(const std::string& options, const std::string& tth = Hash, const std::string& size = "1000",
                     const std::string& extra = std::string())
    {
        return curl(options + " " + api("/play", "xt=urn:tree:tiger:" + tth + "&dn=movie.avi&xl=" + size + extra));
    }

    // A file of `bytes` bytes (a pattern of `step`) shared as "<name>.avi" under `tth`; its
    // content, empty when the share did not take it.
    std::string shareFilm(const std::string& name, const std::string& tth, size_t bytes, int step)
    {
        std::string film(bytes, '\0');
        for (size_t i = 0; i < film.size(); ++i)
            film[i] = static_cast<char>(i * step % 251);
        ShareManager* share = ShareManager::getInstance();
        const std::string path = sandbox.writeFile("share/" + name + ".avi", film);
        if (!share->addSharedFile(name, Path(path, Path::File), TTHValue(tth), int64_t(bytes)) ||
            !waitUntil([&] { return share->getFileSize(TTHValue(tth)) == int64_t(bytes); }))
            return {};
        return film;
    }
    void unshareFilm(const std::string& name, const std::string& tth)
    {
        ShareManager* share = ShareManager::getInstance();
        share->removeShare(name);
        EXPECT_TRUE(waitUntil([&] { return share->getFileSize(TTHValue(tth)) == -1; }));
    }
    // A whole request of the shared film.
    std::string playRequest(const std::string& name, const std::string& tth, size_t bytes) const
    {
        return "GET /play?xt=urn:tree:tiger:" + tth + "&dn=" + name + ".avi&xl=" + std::to_string(bytes) + "&" +
               tokenQuery() + " HTTP/1.1\r\n\r\n";
    }

    std::string content;
};

TEST_F(HTTPConnectionPlayTest, streamsASharedFileWholeOrByRangeByteForByte)
{
    const std::string octets = "application/octet-stream";
    EXPECT_EQ(play(""), streamHead("200 OK", octets, 1000) + content);
    EXPECT_EQ(play("-r 100-"), streamHead("206 Partial Content", octets, 900, "100-999/1000") + content.substr(100));
    EXPECT_EQ(play("-r -100"), streamHead("206 Partial Content", octets, 100, "900-999/1000") + content.substr(900));
    EXPECT_EQ(play("-r 10-19"), streamHead("206 Partial Content", octets, 10, "10-19/1000") + content.substr(10, 10));
    EXPECT_EQ(play("-r 999-999"), streamHead("206 Partial Content", octets, 1, "999-999/1000") + content.substr(999));
    EXPECT_EQ(play("-r 0-5000"), streamHead("200 OK", octets, 1000) + content);
    // A size in the magnet that is not the file's: the file on disk decides.
    EXPECT_EQ(play("", Hash, "2000"), streamHead("200 OK", octets, 1000) + content);
    EXPECT_TRUE(waitUntil([] { return VirtualFileManager::getInstance()->openFileCount() == 0; }));
    EXPECT_EQ(UploadManager::getInstance()->getUploadCount(), 0u);
}

TEST_F(HTTPConnectionPlayTest, answersHeadsRangesAndBadMagnetsWithoutBody)
{
    const std::string unsatisfiable = streamHead("416 Requested Range Not Satisfiable", "", 0);
    const std::string badRequest = streamHead("400 Bad Request", "", 0);
    EXPECT_EQ(play("-r 2000-"), unsatisfiable);
    EXPECT_EQ(play("-r 1000-"), unsatisfiable);
    EXPECT_EQ(play("-r 500-400"), unsatisfiable);
    EXPECT_EQ(play("-r -0"), unsatisfiable);
    // A start beyond 64 bits is beyond the file, not byte 0.
    EXPECT_EQ(play("-r 99999999999999999999-"), unsatisfiable);
    EXPECT_EQ(play("-I"), streamHead("200 OK", "video/x-msvideo", 1000));
    EXPECT_EQ(play("-I -r 2000-"), unsatisfiable);
    // An empty file has nothing to send.
    EXPECT_EQ(play("", Hash, "0"), streamHead("200 OK", "", 0));

    const std::vector<std::string> bad = {
        "/play",
        "/play?dn=movie.avi&xl=1000",
        "/play?xt=urn:tree:tiger:" + Hash + "&xl=1000",
        "/play?xt=urn:tree:tiger:" + Hash + "&dn=movie.avi",
        "/play?xt=urn:tree:tiger:" + Hash + "&dn=movie.avi&xl=-1",
        "/play?xt=urn:tree:tiger:" + Hash.substr(1) + "&dn=movie.avi&xl=1000",
        "/play?xt=urn:tree:tiger:" + Hash + "&dn=..&xl=1000",
        "/play?xt=urn:tree:tiger:" + Hash + "&dn=a%2Fb.avi&xl=1000",
        "/play?xt=urn:btih:" + Hash + "&dn=movie.avi&xl=1000",
    };
    for (const std::string& path : bad) {
        const std::string query = path.find('?') == std::string::npos ? "?" : "&";
        EXPECT_EQ(curl(url(path + query + tokenQuery())), badRequest) << path;
    }
    EXPECT_EQ(VirtualFileManager::getInstance()->openFileCount(), 0u);
}

TEST_F(HTTPConnectionPlayTest, startsNoSecondStreamPipelinedOnOneConnection)
{
    {
        RawPeer peer(client->getPort());
        peer.send("GET /play?xt=urn:tree:tiger:" + Hash + "&dn=movie.avi&xl=1000&" + tokenQuery() +
                  " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] {
            peer.collect();
            return peer.isClosed();
        }));
        EXPECT_EQ(peer.received(), streamHead("200 OK", "application/octet-stream", 1000) + content);
    }
    // A second stream pipelined behind the first on one connection is never started.
    RawPeer twice(client->getPort());
    const std::string request =
        "GET /play?xt=urn:tree:tiger:" + Hash + "&dn=movie.avi&xl=1000&" + tokenQuery() + " HTTP/1.1\r\n\r\n";
    twice.send(request + request);
    ASSERT_TRUE(waitUntil([&] {
        twice.collect();
        return twice.isClosed();
    }));
    EXPECT_EQ(twice.received(), streamHead("200 OK", "application/octet-stream", 1000) + content);
    EXPECT_TRUE(waitUntil([] { return VirtualFileManager::getInstance()->openFileCount() == 0; }));
    EXPECT_EQ(UploadManager::getInstance()->getUploadCount(), 0u);
    EXPECT_EQ(UploadManager::getInstance()->getConnectionCount(), 0u);
}

// A player paused on its stream takes nothing for many times the API's stall time (its
// reply holds a little and TCP holds the rest back): the stream stays, and the player
// that goes on gets the rest byte for byte. On loopback a player that is gone closes.
TEST_F(HTTPConnectionPlayTest, aPausedPlayerKeepsItsStream)
{
    client->setIdleTimeout({0, 200000});
    const std::string hash = "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";
    // Far more than the socket buffers of both ends hold.
    const std::string film = shareFilm("paused", hash, 24 * 1024 * 1024, 7);
    ASSERT_FALSE(film.empty());

    RawPeer player(client->getPort());
    player.send(playRequest("paused", hash, film.size()));
    ASSERT_TRUE(waitUntil([&] {
        player.collect();
        return player.received().size() > 64 * 1024;
    }));
    // Paused: ten stall times while the engine's output waits.
    pumpFor(std::chrono::seconds(2));
    EXPECT_EQ(client->connectionCount(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        player.collect();
        return player.isClosed();
    }));
    const std::string answer = streamHead("200 OK", "application/octet-stream", film.size()) + film;
    EXPECT_EQ(player.received().size(), answer.size());
    EXPECT_TRUE(player.received() == answer);
    unshareFilm("paused", hash);
}

// A hundred players open their streams at once, as a page full of previews does: every
// one is answered in full, none is turned away.
TEST_F(HTTPConnectionPlayTest, aHundredPlayersAreAllServed)
{
    DescriptorLimit usual(1024);   // a desktop session's usual limit
    ASSERT_TRUE(usual.ok());

    const std::string otherHash = "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";
    const std::string film = shareFilm("film", otherHash, 256 * 1024, 13);
    ASSERT_FALSE(film.empty());

    // All are connected and have asked before the loop looks at any of them.
    const std::string request = playRequest("film", otherHash, film.size());
    std::vector<std::unique_ptr<RawPeer>> players;
    for (int i = 0; i < 100; ++i) {
        players.push_back(std::make_unique<RawPeer>(client->getPort()));
        players.back()->send(request);
    }
    EXPECT_TRUE(waitUntil([&] {
        for (auto& player : players) {
            player->collect();
            if (!player->isClosed())
                return false;
        }
        return true;
    }, std::chrono::seconds(60)));
    const std::string answer = streamHead("200 OK", "application/octet-stream", film.size()) + film;
    size_t served = 0;
    for (auto& player : players)
        served += player->received() == answer ? 1 : 0;
    EXPECT_EQ(served, players.size());

    players.clear();
    unshareFilm("film", otherHash);
}

} // namespace

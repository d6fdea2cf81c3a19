#include "clients/http/HTTPConnection.h"

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "LoopHold.h"
#include "LoopbackSocket.h"
#include "RoutesTestKit.h"
#include "TTHValue.h"
#include "WaitFor.h"
#include "share/ShareManager.h"
#include "share/ShareTree.h"

namespace {

using httptest::emptyAnswer;

// The file is open in this process (a thread of the engine reads it).
bool isOpenHere(const std::string& path)
{
    for (const Path& entry : File::listDirectory(Path("/proc/self/fd/", Path::Directory), "*")) {
        char target[4096];
        const ssize_t length = readlink(entry.getNativePath().c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
            return true;
    }
    return false;
}
using httptest::xmlAnswer;

class HTTPConnectionShareTest : public httptest::RoutesFixture
{
protected:
    // curl -G with the parameters URL-encoded the way a browser sends them.
    std::string get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params = {})
    {
        std::string arguments = "-G";
        for (const auto& [key, value] : params)
            arguments += " --data-urlencode '" + key + "=" + value + "'";
        return curl(arguments + " " + api(path));
    }
    // The share started with its hashing thread held, and a rescan of the root "first"
    // waiting for the hash of `hashed`, which it keeps open meanwhile; "second" is a folder
    // with a file, not shared yet.
    void startHashingHeld(std::unique_ptr<LoopHold>& hold, std::string& hashed)
    {
        ShareManager* share = ShareManager::getInstance();
        share->start(&poller);
        hashed = sandbox.writeFile("first/a.avi", "first file");
        sandbox.writeFile("second/b.avi", "b");
        hold = std::make_unique<LoopHold>(share->getPoller());
        ASSERT_TRUE(waitFor([&] { return hold->isHolding(); }));
        ASSERT_EQ(get("/share/add", {{"name", "first"}, {"path", sandbox.path() + "/first"}}), emptyAnswer("200 OK"));
        ASSERT_TRUE(waitFor([&] { return isOpenHere(hashed); }));
    }
    std::string second() const { return sandbox.path() + "/second"; }
    // share.xml as it is on the disk now (empty before the first save).
    static std::string stored()
    {
        const std::string path = ShareTree::getSharePath();
        return File::exists(path) ? File(path, File::Read, File::Open).readAll() : std::string();
    }
    std::string readConf() const
    {
        std::ifstream file(sandbox.path() + "/conf.xml");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST(HTTPAttributeWordsTest, joinsTheWordsInTheirOrder)
{
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x00, ""},
        {0x10, ""},
        {0x80, "normal"},
        {0x02, "hidden"},
        {0x22, "hidden archive"},
        {0x21, "archive readonly"},
        {0x87, "normal system hidden readonly"},
    };
    for (const auto& [bits, words] : cases)
        EXPECT_EQ(HTTPConnection::attributeWords(bits), words) << bits;
}

TEST_F(HTTPConnectionShareTest, listsAFolderWithNamesSizesAndAttributeWords)
{
    const std::string tree = sandbox.path() + "/tree";
    sandbox.writeFile("tree/Фильмы/кино.avi", "12345678");
    sandbox.writeFile("tree/a & b.txt", "hello");
    sandbox.writeFile("tree/.скрытый", "abc");
    const std::string readOnly = sandbox.writeFile("tree/ro.txt", "ro");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);

    const std::string expected = "<Location path=\"" + tree + "/\">\r\n"
                                 "\t<File size=\"3\" attributes=\"hidden\">.скрытый</File>\r\n"
                                 "\t<File size=\"5\" attributes=\"normal\">a &amp; b.txt</File>\r\n"
                                 "\t<File size=\"2\" attributes=\"readonly\">ro.txt</File>\r\n"
                                 "\t<Dir>Фильмы</Dir>\r\n"
                                 "</Location>\r\n";
    EXPECT_EQ(get("/filesystem", {{"path", tree}}), xmlAnswer(expected));
    // The folder's own spelling with its slash, and the Cyrillic folder below it.
    EXPECT_EQ(get("/filesystem", {{"path", tree + "/"}}), xmlAnswer(expected));
    EXPECT_EQ(get("/filesystem", {{"path", tree + "/Фильмы"}}),
              xmlAnswer("<Location path=\"" + tree + "/Фильмы/\">\r\n"
                        "\t<File size=\"8\" attributes=\"normal\">кино.avi</File>\r\n"
                        "</Location>\r\n"));

    const std::string notFound = emptyAnswer("404 Not Found");
    EXPECT_EQ(get("/filesystem", {{"path", tree + "/missing"}}), notFound);
    EXPECT_EQ(get("/filesystem", {{"path", tree + "/a & b.txt"}}), notFound);
    // A NUL would cut the path short in the system call: tree/ro.txt%00/x is no folder.
    EXPECT_EQ(curl(api("/filesystem", "path=" + tree + "%00")), notFound);
}

TEST_F(HTTPConnectionShareTest, listsTheMountPointsWithoutPathAndTheRootFolderForSlash)
{
    const std::string top = get("/filesystem");
    const std::string rootFirst = "<Location path=\"/\">\r\n\t<MountPoint>/</MountPoint>\r\n";
    EXPECT_NE(top.find(rootFirst), std::string::npos) << top;
    EXPECT_EQ(top.find("<Dir"), std::string::npos);
    EXPECT_EQ(top.find("<File"), std::string::npos);
    // The mount point "/" opens like any folder, so a chooser can go below it.
    const std::string root = get("/filesystem", {{"path", "/"}});
    EXPECT_NE(root.find("<Dir>tmp</Dir>"), std::string::npos) << root;
    EXPECT_EQ(root.find("<MountPoint>"), std::string::npos);
}

TEST_F(HTTPConnectionShareTest, addsListsAndRemovesShares)
{
    const std::string movie = sandbox.writeFile("media/movie.avi", std::string(1000, 'm'));
    sandbox.writeFile("media/Сериал/s01.avi", "s");
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const std::string ok = emptyAnswer("200 OK");

    EXPECT_EQ(get("/share/add", {{"name", "movie"}, {"path", movie}, {"tth", tth}}), ok);
    EXPECT_EQ(get("/share/add", {{"name", "сериал"}, {"path", sandbox.path() + "/media/Сериал"}}), ok);
    EXPECT_EQ(get("/share/list"),
              xmlAnswer("<Shares>\r\n"
                        "\t<Share type=\"file\">\r\n"
                        "\t\t<Size>1000</Size>\r\n"
                        "\t\t<Name>movie</Name>\r\n"
                        "\t\t<Path>" + movie + "</Path>\r\n"
                        "\t</Share>\r\n"
                        "\t<Share type=\"dir\">\r\n"
                        "\t\t<Size>0</Size>\r\n"
                        "\t\t<Name>сериал</Name>\r\n"
                        "\t\t<Path>" + sandbox.path() + "/media/Сериал/</Path>\r\n"
                        "\t</Share>\r\n"
                        "</Shares>\r\n"));
    EXPECT_EQ(get("/share"), get("/share/list"));

    EXPECT_EQ(get("/share/del", {{"name", "movie"}}), ok);
    EXPECT_EQ(get("/share/del", {{"name", "movie"}}), emptyAnswer("404 Not Found"));
    EXPECT_EQ(get("/share/del"), emptyAnswer("404 Not Found"));
    EXPECT_EQ(ShareManager::getInstance()->getShareRoots().size(), 1u);
}

// A root change is answered once share.xml holds it, so that a kill right after the
// answer keeps it.
TEST_F(HTTPConnectionShareTest, addAndDeleteAnswerOnceShareXmlIsStored)
{
    ShareManager* share = ShareManager::getInstance();
    share->start(&poller);
    const std::string folder = sandbox.path() + "/media";
    sandbox.writeFile("media/a.avi", "a");
    const auto ask = [&](const std::string& request) {
        auto peer = std::make_unique<httptest::RawPeer>(client->getPort());
        peer->send("GET " + request + "&" + tokenQuery() + " HTTP/1.1\r\n\r\n");
        return peer;
    };
    struct Case
    {
        std::string request;
        bool listed;   // the root is in share.xml once answered
    };
    const Case cases[] = {
        {"/share/add?name=media&path=" + folder, true},
        {"/share/del?name=media", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        LoopHold hold(share->getTreePoller());
        ASSERT_TRUE(waitFor([&] { return hold.isHolding(); }));
        auto peer = ask(c.request);
        pumpFor(std::chrono::milliseconds(100));
        peer->collect();
        EXPECT_EQ(peer->received(), "");
        EXPECT_EQ(stored().find(folder) != std::string::npos, !c.listed);
        hold.release();
        ASSERT_TRUE(waitForAnswers(*peer, 1));
        EXPECT_EQ(peer->received(), emptyAnswer("200 OK"));
        EXPECT_EQ(stored().find(folder) != std::string::npos, c.listed);
    }

    share->stop();
}

// A root change that share.xml cannot take yet is kept, never a 200 and never an error
// while the list shows it: 202, and the next save that reaches the disk stores it, also
// an empty folder, whose rescans find nothing to change.
TEST_F(HTTPConnectionShareTest, aRootChangeShareXmlCannotTakeYetIsAnsweredSavedLaterAndStoredOnceItCan)
{
    ShareManager* share = ShareManager::getInstance();
    share->start(&poller);
    sandbox.writeFile("media/a.avi", "a");
    const std::string media = sandbox.path() + "/media";
    const std::string empty = sandbox.path() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    ASSERT_EQ(get("/share/add", {{"name", "media"}, {"path", media}}), emptyAnswer("200 OK"));
    // Its rescan done and stored: no later rescan finds anything to change.
    ASSERT_TRUE(waitFor([&] { return stored().find(">a.avi</File>") != std::string::npos; }));
    struct Case
    {
        std::string route;
        std::vector<std::pair<std::string, std::string>> params;
        std::string folder;
        bool listed;   // the root is shared, and in share.xml once it can be written
    };
    const Case cases[] = {
        {"/share/add", {{"name", "empty"}, {"path", empty}}, empty, true},
        {"/share/del", {{"name", "media"}}, media, false},
    };
    // A folder in the way of the temporary file: every save fails.
    const std::string obstacle = ShareTree::getSharePath() + ".tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        ASSERT_EQ(mkdir(obstacle.c_str(), 0700), 0);
        const std::string answer = get(c.route, c.params);
        EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("<Saved>later</Saved>"), std::string::npos) << answer;
        EXPECT_EQ(get("/share/list").find("<Path>" + c.folder + "/</Path>") != std::string::npos, c.listed);
        EXPECT_EQ(stored().find(c.folder + "/") != std::string::npos, !c.listed);
        ASSERT_EQ(rmdir(obstacle.c_str()), 0);
        EXPECT_TRUE(waitFor([&] { return (stored().find(c.folder + "/") != std::string::npos) == c.listed; }));
    }
    share->stop();

    ShareTree reloaded;
    reloaded.load();
    const ShareTree::FileInfoMap roots = reloaded.getShareRoots();
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.count("empty"), 1u);
}

// The hashing thread has idle priority: on a busy machine it may get no processor for
// seconds. The engine loop never waits for it: while it is held with a rescan waiting for
// its hash, the share routes answer, and a root change is answered once share.xml holds
// it, whatever is still to be hashed.
TEST_F(HTTPConnectionShareTest, shareRoutesAnswerWhileTheHashingThreadGetsNoProcessor)
{
    ShareManager* share = ShareManager::getInstance();
    const std::string ok = emptyAnswer("200 OK");
    std::unique_ptr<LoopHold> hold;
    std::string hashed;
    ASSERT_NO_FATAL_FAILURE(startHashingHeld(hold, hashed));
    EXPECT_EQ(get("/share/add", {{"name", "second"}, {"path", second()}}), ok);
    EXPECT_NE(stored().find(second()), std::string::npos);
    EXPECT_NE(get("/share/list").find("<Name>second</Name>"), std::string::npos);
    EXPECT_EQ(get("/share/del", {{"name", "second"}}), ok);
    EXPECT_EQ(stored().find(second()), std::string::npos);
    EXPECT_TRUE(isOpenHere(hashed)) << "hashed while held";

    hold.reset();
    const TTHValue tth = calculateTTH(Path(hashed, Path::File));
    ASSERT_TRUE(waitFor([&] { return share->getFileSize(tth) == 10; }));
    share->stop();
}

// A root change wakes the share thread from its wait for a hash, and it saves share.xml
// at once: on a busy machine the engine loop may ask to hear of the save only after it was
// made. It hears at once, not once the hash ends.
TEST_F(HTTPConnectionShareTest, aRootChangeSavedBeforeItsAnswerWaitsIsAnsweredAtOnce)
{
    ShareManager* share = ShareManager::getInstance();
    std::unique_ptr<LoopHold> hold;
    std::string hashed;
    ASSERT_NO_FATAL_FAILURE(startHashingHeld(hold, hashed));
    ASSERT_EQ(get("/share/add", {{"name", "second"}, {"path", second()}}), emptyAnswer("200 OK"));

    ASSERT_TRUE(share->removeShare("second"));
    ASSERT_TRUE(waitFor([&] { return stored().find(second()) == std::string::npos; }));
    bool answered = false;
    bool saved = false;
    share->whenRootsStored([&](bool s) {
        answered = true;
        saved = s;
    });
    EXPECT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_TRUE(saved);
    EXPECT_TRUE(isOpenHere(hashed)) << "answered only once the hash ended";
    hold.reset();
    share->stop();
}

TEST_F(HTTPConnectionShareTest, refusesBadShareRequests)
{
    const std::string movie = sandbox.writeFile("media/movie.avi", "m");
    const std::string hidden = sandbox.writeFile("media/.hidden/.x.avi", "x");
    const std::string folder = sandbox.path() + "/media";
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    ASSERT_EQ(get("/share/add", {{"name", "taken"}, {"path", movie}, {"tth", tth}}), emptyAnswer("200 OK"));
    Settings::getInstance()->set(Settings::IntSetting::IgnoreShareHidden, 1);

    struct Case
    {
        std::vector<std::pair<std::string, std::string>> params;
        std::string status;
    };
    const std::vector<Case> cases = {
        {{{"path", movie}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", ""}}, "400 Bad Request"},
        {{{"name", ""}, {"path", movie}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", folder}, {"tth", tth}}, "400 Bad Request"},
        // A given TTH that is no Base32 would be shared as it is.
        {{{"name", "x"}, {"path", movie}, {"tth", std::string(39, '!')}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", movie}, {"tth", "lwpnacqdbzryxw3vhjvcj64qbzngho1hhzwclnq"}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", folder + "/../media"}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", folder + "/./movie.avi"}}, "400 Bad Request"},
        // Relative paths would hang on the host process's working folder.
        {{{"name", "x"}, {"path", "media"}}, "400 Bad Request"},
        // Names that are no plain first component of a tree path.
        {{{"name", ".."}, {"path", folder}}, "400 Bad Request"},
        {{{"name", "."}, {"path", folder}}, "400 Bad Request"},
        {{{"name", "a/b"}, {"path", folder}}, "400 Bad Request"},
        {{{"name", "a\tb"}, {"path", folder}}, "400 Bad Request"},
        {{{"name", "x"}, {"path", folder + "/missing.avi"}}, "404 Not Found"},
        {{{"name", "x"}, {"path", sandbox.path() + "/media/.hidden"}}, "403 Forbidden"},
        {{{"name", "x"}, {"path", hidden}, {"tth", tth}}, "403 Forbidden"},
        {{{"name", "taken"}, {"path", folder}}, "409 Conflict"},
        {{{"name", "taken"}, {"path", movie}, {"tth", tth}}, "409 Conflict"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const auto& [key, value] : c.params)
            text += key + "=" + value + " ";
        EXPECT_EQ(get("/share/add", c.params), emptyAnswer(c.status)) << text;
    }
    // A file that cannot be opened is refused before it is hashed (root reads anything,
    // so a FIFO stands in for it: it is no regular file).
    const std::string fifo = sandbox.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(get("/share/add", {{"name", "pipe"}, {"path", fifo}}), emptyAnswer("403 Forbidden"));
    // A NUL in the name or the path would cut it short.
    EXPECT_EQ(curl(api("/share/add", "name=a%00b&path=" + folder)), emptyAnswer("400 Bad Request"));
    EXPECT_EQ(curl(api("/share/add", "name=x&path=" + folder + "%00/x")), emptyAnswer("400 Bad Request"));
    EXPECT_EQ(ShareManager::getInstance()->getShareRoots().size(), 1u);
}

TEST_F(HTTPConnectionShareTest, refusesDownloadFoldersThatAreNotPlainAbsolutePaths)
{
    const std::string stored = sandbox.path() + "/dl/";
    Settings::getInstance()->set(Settings::StrSetting::DownloadDirectory, stored);
    const std::string bad = emptyAnswer("400 Bad Request");
    const std::vector<std::string> values = {
        "downloads", "./downloads", sandbox.path() + "/a/../b", sandbox.path() + "/./b",
        sandbox.path() + "%00/tmp", "%00",
    };
    for (const std::string& value : values) {
        EXPECT_EQ(curl(api("/settings/set", "name=DownloadDirectory&value=" + value)), bad) << value;
        EXPECT_EQ(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory), stored) << value;
    }
    EXPECT_EQ(curl(api("/settings/set", "name=DownloadDirectory&value=" + sandbox.path() + "/other")),
              emptyAnswer("200 OK"));
    EXPECT_EQ(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory), sandbox.path() + "/other/");
}

TEST_F(HTTPConnectionShareTest, listsGetsAndSetsSettingsThroughConfXml)
{
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::DownloadDirectory, "/srv/dl/");
    settings->set(Settings::IntSetting::DownloadSlots, 3);
    settings->set(Settings::IntSetting::UploadSlots, 2);
    settings->set(Settings::Int64Setting::DownloadSpeed, 0);
    settings->set(Settings::Int64Setting::UploadSpeed, 1099511627776);
    settings->set(Settings::IntSetting::DoNotShareDownloaded, 1);
    const std::string listed = "<Settings>\r\n"
                               "\t<DownloadDirectory>/srv/dl/</DownloadDirectory>\r\n"
                               "\t<TCPPort>0</TCPPort>\r\n"
                               "\t<UDPPort>0</UDPPort>\r\n"
                               "\t<DownloadSlots>3</DownloadSlots>\r\n"
                               "\t<UploadSlots>2</UploadSlots>\r\n"
                               "\t<DownloadSpeedLimit>0</DownloadSpeedLimit>\r\n"
                               "\t<UploadSpeedLimit>1099511627776</UploadSpeedLimit>\r\n"
                               "\t<IgnoreShareHidden>false</IgnoreShareHidden>\r\n"
                               "\t<IgnoreShareSystem>false</IgnoreShareSystem>\r\n"
                               "\t<DoNotShareDownloaded>true</DoNotShareDownloaded>\r\n"
                               "</Settings>\r\n";
    EXPECT_EQ(get("/settings"), xmlAnswer(listed));
    EXPECT_EQ(get("/settings/list"), xmlAnswer(listed));
    EXPECT_EQ(get("/settings/get", {{"name", "UploadSlots"}}),
              xmlAnswer("<Settings>\r\n\t<UploadSlots>2</UploadSlots>\r\n</Settings>\r\n"));

    const std::string ok = emptyAnswer("200 OK");
    const std::string bad = emptyAnswer("400 Bad Request");
    struct Case
    {
        std::string name;
        std::string value;
        std::string answer;
        std::string stored;   // what the get answer then holds
    };
    const std::vector<Case> cases = {
        {"DownloadDirectory", sandbox.path() + "/Загрузки", ok, sandbox.path() + "/Загрузки/"},
        {"DownloadSlots", "7", ok, "7"},
        {"UploadSlots", "-1", bad, "2"},
        {"UploadSlots", "5", ok, "5"},
        {"DownloadSpeedLimit", "5000000000", ok, "5000000000"},
        {"UploadSpeedLimit", "12x", bad, "1099511627776"},
        {"IgnoreShareHidden", "TRUE", ok, "true"},
        {"IgnoreShareSystem", "yes", ok, "false"},
        {"DoNotShareDownloaded", "false", ok, "false"},
        {"UploadSlots", "", bad, "5"},
        {"uploadslots", "4", bad, ""},
        {"Nick", "x", bad, ""},
        {"", "1", bad, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get("/settings/set", {{"name", c.name}, {"value", c.value}}), c.answer) << c.name << "=" << c.value;
        if (c.stored.empty())
            continue;
        EXPECT_EQ(get("/settings/get", {{"name", c.name}}),
                  xmlAnswer("<Settings>\r\n\t<" + c.name + ">" + c.stored + "</" + c.name + ">\r\n</Settings>\r\n"))
            << c.name;
    }
    EXPECT_EQ(get("/settings/get", {{"name", "tcpport"}}), bad);
    EXPECT_EQ(get("/settings/get"), bad);

    // The changes reached conf.xml; a fresh load gives them back.
    const std::string conf = readConf();
    EXPECT_NE(conf.find("<DownloadDirectory type=\"string\">" + sandbox.path() + "/Загрузки/</DownloadDirectory>"),
              std::string::npos) << conf;
    EXPECT_NE(conf.find("<DownloadSlots type=\"int\">7</DownloadSlots>"), std::string::npos);
    EXPECT_NE(conf.find("<IgnoreShareHidden type=\"int\">1</IgnoreShareHidden>"), std::string::npos);
    EXPECT_NE(conf.find("<DownloadSpeed type=\"int64\">5000000000</DownloadSpeed>"), std::string::npos);
    settings->set(Settings::IntSetting::DownloadSlots, 1);
    settings->load(sandbox.path() + "/conf.xml");
    EXPECT_EQ(settings->get(Settings::IntSetting::DownloadSlots), 7);
    EXPECT_EQ(settings->get(Settings::IntSetting::IgnoreShareSystem), 0);
}

TEST_F(HTTPConnectionShareTest, movesThePeerAndUdpPortsAndSavesOnlyAChange)
{
    const auto setPort = [this](const std::string& name, const std::string& value) {
        return get("/settings/set", {{"name", name}, {"value", value}});
    };
    // A fixed mode stays: nothing would decide a new one, and the hub session would wait.
    const int32_t fixedMode = hubClient.getMode();
    ASSERT_NE(fixedMode, HubClient::Detecting);
    ASSERT_EQ(setPort("TCPPort", "0"), emptyAnswer("200 OK"));
    ASSERT_NE(peers.getPort(), DCClient::NoPort);
    EXPECT_EQ(hubClient.getMode(), fixedMode);
    // "auto" detects again on the new port.
    Settings::getInstance()->set(Settings::StrSetting::ConnectionMode, "auto");
    ASSERT_EQ(setPort("TCPPort", "0"), emptyAnswer("200 OK"));
    EXPECT_EQ(hubClient.getMode(), HubClient::Detecting);
    const uint16_t tcp = peers.getPort();
    ASSERT_NE(tcp, DCClient::NoPort);
    EXPECT_NE(readConf().find("<TCPPort type=\"int\">0</TCPPort>"), std::string::npos);

    // The port it listens on already: 200 and nothing saved.
    std::remove((sandbox.path() + "/conf.xml").c_str());
    EXPECT_EQ(setPort("TCPPort", std::to_string(tcp)), emptyAnswer("200 OK"));
    EXPECT_FALSE(File::exists(sandbox.path() + "/conf.xml"));

    EXPECT_EQ(setPort("UDPPort", "0"), emptyAnswer("200 OK"));
    EXPECT_NE(udp.getPort(), UDPClient::NoPort);
    EXPECT_NE(readConf().find("<UDPPort type=\"int\">0</UDPPort>"), std::string::npos);

    // A value that is no port never reaches the listener.
    EXPECT_EQ(setPort("TCPPort", "70000"), emptyAnswer("400 Bad Request"));
    EXPECT_EQ(setPort("UDPPort", "-5"), emptyAnswer("400 Bad Request"));
    EXPECT_EQ(peers.getPort(), tcp);
    EXPECT_EQ(Settings::getInstance()->get(Settings::IntSetting::TCPPort), 0);

    // A port that something else holds: 500, the listeners stay where they were and
    // nothing is saved.
    const int tcpHolder = listenLoopback(0);
    ASSERT_GE(tcpHolder, 0);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(tcpHolder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const uint16_t taken = ntohs(bound.sin_port);
    const int udpHolder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udpHolder, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(taken);
    ASSERT_EQ(bind(udpHolder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint16_t udpBefore = udp.getPort();
    const std::string confBefore = readConf();
    EXPECT_EQ(setPort("TCPPort", std::to_string(taken)), emptyAnswer("500 Internal Server Error"));
    EXPECT_EQ(setPort("UDPPort", std::to_string(taken)), emptyAnswer("500 Internal Server Error"));
    close(udpHolder);
    close(tcpHolder);
    EXPECT_EQ(peers.getPort(), tcp);
    EXPECT_EQ(udp.getPort(), udpBefore);
    EXPECT_EQ(readConf(), confBefore);
}

// Numbers outside what a setting can mean are refused and change nothing.
TEST_F(HTTPConnectionShareTest, refusesNumbersOutsideASettingsRange)
{
    const struct
    {
        const char* name;
        const char* value;
    } refused[] = {
        {"DownloadSlots", "-1"}, {"UploadSlots", "-3"}, {"UploadSlots", "0"}, {"DownloadSpeedLimit", "-100"},
        {"UploadSpeedLimit", "-1"}, {"DownloadSlots", "3000000000"}, {"DownloadSlots", "ten"},
        {"UploadSpeedLimit", "99999999999999999999"}, {"DownloadSlots", "+5"}, {"DownloadSlots", " 5"},
    };
    Settings* settings = Settings::getInstance();
    const int32_t downloadSlots = settings->get(Settings::IntSetting::DownloadSlots);
    const int32_t uploadSlots = settings->get(Settings::IntSetting::UploadSlots);
    const int64_t downloadSpeed = settings->get(Settings::Int64Setting::DownloadSpeed);
    const bool saved = File::exists(sandbox.path() + "/conf.xml");
    for (const auto& c : refused) {
        EXPECT_EQ(get("/settings/set", {{"name", c.name}, {"value", c.value}}), emptyAnswer("400 Bad Request"))
            << c.name << "=" << c.value;
    }
    EXPECT_EQ(settings->get(Settings::IntSetting::DownloadSlots), downloadSlots);
    EXPECT_EQ(settings->get(Settings::IntSetting::UploadSlots), uploadSlots);
    EXPECT_EQ(settings->get(Settings::Int64Setting::DownloadSpeed), downloadSpeed);
    EXPECT_EQ(File::exists(sandbox.path() + "/conf.xml"), saved);

    EXPECT_EQ(get("/settings/set", {{"name", "DownloadSlots"}, {"value", "0"}}), emptyAnswer("200 OK"));
    EXPECT_EQ(get("/settings/set", {{"name", "UploadSpeedLimit"}, {"value", "9223372036854775807"}}),
              emptyAnswer("200 OK"));
    EXPECT_EQ(settings->get(Settings::Int64Setting::UploadSpeed), std::numeric_limits<int64_t>::max());
}

} // namespace

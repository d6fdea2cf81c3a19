#include "search/SearchManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "HubSession.h"
#include "LoopPump.h"
#include "LoopbackSocket.h"
#include "Poller.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TTHValue.h"
#include "TestHub.h"
#include "Tracker.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktTransaction.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "search/SearchResult.h"

using namespace std::chrono_literals;
using I = Settings::IntSetting;
using Event = std::map<std::string, std::string>;

namespace {

const TTHValue HashA("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB");
const TTHValue HashB("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
const TTHValue HashC("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
constexpr int64_t T0 = 1700000000;

SearchResult answer(const std::string& nick, const std::string& path, const TTHValue& tth = TTHValue())
{
    SearchResult result;
    result.setKind(tth.isValid() ? SearchResult::File : SearchResult::Folder);
    result.setNick(nick);
    result.setPath(path);
    result.setSize(tth.isValid() ? 1000 : 0);
    result.setTTH(tth);
    result.setFreeSlots(1);
    result.setTotalSlots(4);
    return result;
}

class Recorder : public SearchManagerListener
{
public:
    void onSearchResult(const SearchResult& result) override { paths.push_back(result.getPath()); }
    std::vector<std::string> paths;
};

// A logged-in hub session on the test hub, the search manager on the same loop with a
// clock the test moves and a timer step of 10 ms.
class SearchManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The analytics database (the tracker opens it in the data folder) is the test's
        // own: searchEvents() reads only this test's events.
        dataPath = m_sandbox.path() + "/data/";
        configureTestHubSession(m_hub.port(), m_sandbox.path() + "/conf.xml");
        Settings::getInstance()->set(I::MinSearchInterval, 15);
        ASSERT_TRUE(m_poller.initPriorities(5));
        ClientManager::getInstance()->setPoller(&m_poller);
        // As in the engine: the hub session answers active searches (our own, relayed
        // back by the hub, among them) through the UDP client.
        ASSERT_TRUE(ClientManager::getInstance()->addClient(&m_udp));
        startHubClient();
        ASSERT_TRUE(waitUntil([&] { return !m_client->getExternalIp().empty() && m_hub.isOnline("tester"); }));

        m_manager = SearchManager::getInstance();
        m_manager->setClock([this] { return m_now; });
        m_manager->setTimerInterval({0, 10000});
        m_manager->start(&m_poller);
    }

    void TearDown() override
    {
        if (m_manager)
            m_manager->stop();
        SearchManager::destroyInstance();
        stopHubClient();
        ClientManager::getInstance()->removeClient(&m_udp);
        ClientManager::getInstance()->setPoller(nullptr);
        Tracker::destroyInstance();
        dataPath = m_savedDataPath;
    }

    void startHubClient()
    {
        HubClient::Timing timing;
        timing.firstMyINFO = {0, 10000};
        timing.afterClose = {0, 50000};
        m_client = std::make_unique<HubClient>();
        m_client->setTiming(timing);
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    }
    void stopHubClient()
    {
        if (!m_client)
            return;
        ClientManager::getInstance()->removeClient(m_client.get());
        pumpFor(20ms);
        m_client.reset();
    }

    void pump() { m_loop.pump(); }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = HangDeadline)
    {
        return m_loop.waitUntil(done, deadline);
    }
    // Several timer steps: only to show that something does NOT happen.
    void pumpFor(std::chrono::milliseconds span) { m_loop.pumpFor(span); }

    // The "$Search" commands the hub received from connection `index`, in order.
    std::vector<std::string> searchesSent(size_t index = 0) const
    {
        std::vector<std::string> searches;
        const std::string all = m_hub.received(index);
        for (size_t start = 0, end; (end = all.find('|', start)) != std::string::npos; start = end + 1) {
            if (all.compare(start, 8, "$Search ") == 0)
                searches.push_back(all.substr(start, end + 1 - start));
        }
        return searches;
    }
    bool waitForSearches(size_t count, size_t index = 0)
    {
        return waitUntil([&] { return searchesSent(index).size() >= count; });
    }
    // Moves the clock and waits for the timer to act on the new time.
    bool at(int64_t time, const std::function<bool()>& done)
    {
        m_now = time;
        return waitUntil(done);
    }

    static std::vector<Event> searchEvents()
    {
        std::vector<Event> events;
        EXPECT_TRUE(waitEngineEventsStored());
        SQLiteHandler reader(engineEventsFile());
        for (YktTransaction* row : reader.loadTransactions()) {
            if (row->getEvent()->getEventName() == "p2p/search")
                events.push_back(row->getEvent()->getEventParams());
            delete row;
        }
        return events;
    }

    const std::string m_savedDataPath = dataPath;
    Sandbox m_sandbox;
    TestHub m_hub;
    Poller m_poller;
    LoopPump m_loop {m_poller};
    UDPClient m_udp;
    std::unique_ptr<HubClient> m_client;
    SearchManager* m_manager = nullptr;
    int64_t m_now = T0;
};

TEST_F(SearchManagerTest, sendsOneSearchAtATimeByPriorityThenAge)
{
    const std::string user1 = m_manager->searchPassive("VIDEO", "the matrix", "tester");
    const std::string source = m_manager->searchTTHPassive(HashB, "tester", false);
    const std::string urgent = m_manager->searchTTHPassive(HashA, "tester", true);
    const std::string user2 = m_manager->searchActiveSized("AUDIO", "song", "LOWER", 5000, "127.0.0.1", 4000);
    EXPECT_EQ(user1.size(), 20u);
    EXPECT_NE(user1, user2);

    ASSERT_TRUE(waitForSearches(1));
    EXPECT_EQ(m_manager->getSearchState(urgent), SearchManager::ActiveSearch);
    EXPECT_EQ(m_manager->getSearchState(user1), SearchManager::Queued);
    EXPECT_EQ(m_manager->getTimeToNextSearch(), 30u);

    // The window of the active search (2 x 15 s) has not passed: nothing more goes out.
    m_now = T0 + 30;
    pumpFor(60ms);
    EXPECT_EQ(searchesSent().size(), 1u);
    EXPECT_EQ(m_manager->getSearchState(urgent), SearchManager::ActiveSearch);

    ASSERT_TRUE(at(T0 + 31, [&] { return searchesSent().size() == 2; }));
    EXPECT_EQ(m_manager->getSearchState(urgent), SearchManager::Done);
    EXPECT_EQ(m_manager->getSearchState(user1), SearchManager::ActiveSearch);
    ASSERT_TRUE(at(T0 + 62, [&] { return searchesSent().size() == 3; }));
    ASSERT_TRUE(at(T0 + 93, [&] { return searchesSent().size() == 4; }));

    // The hub sees the exact lines; every search names our nick, and all are passive as
    // we are (the one made active too). The source search has waited while a page search
    // went out: the next slot is its turn.
    ASSERT_EQ(SearchRequestList::TurnAfter, 1);
    const std::vector<std::string> expected = {
        "$Search Hub:tester F?F?0?9?TTH:" + HashA.toBase32() + "|",
        "$Search Hub:tester F?F?0?7?the$matrix|",
        "$Search Hub:tester F?F?0?9?TTH:" + HashB.toBase32() + "|",
        "$Search Hub:tester T?T?5000?2?song|",
    };
    EXPECT_EQ(searchesSent(), expected);
    EXPECT_EQ(m_manager->getSearchState(user2), SearchManager::ActiveSearch);
    EXPECT_EQ(m_manager->getSearchState(source), SearchManager::Done);
}

// The page searches every 20 s, faster than the hub takes searches (one per window of
// 31 s): downloads' source searches still go out, the i-th within (i + 1) x (TurnAfter + 1)
// slots, and the page's searches take the other slots.
TEST_F(SearchManagerTest, sourceSearchesGoOutWhileThePageKeepsSearching)
{
    m_manager->searchPassive("ANY", "page0", "tester");
    ASSERT_TRUE(waitForSearches(1));
    const TTHValue sources[] = {HashA, HashB, HashC};
    for (const TTHValue& tth : sources)
        m_manager->searchTTHPassive(tth, "tester", false);
    constexpr int Turn = SearchRequestList::TurnAfter + 1;
    const int slots = 3 * Turn + 1;
    int pageSearches = 1;
    for (int slot = 1; slot <= slots; ++slot) {
        for (; 20 * pageSearches <= 31 * slot; ++pageSearches)
            m_manager->searchPassive("ANY", "page" + std::to_string(pageSearches), "tester");
        ASSERT_TRUE(at(T0 + 31 * slot, [&] { return searchesSent().size() == size_t(slot) + 1; })) << slot;
    }
    const std::vector<std::string> sent = searchesSent();
    std::vector<size_t> sourceSlots;
    for (size_t slot = 0; slot < sent.size(); ++slot) {
        if (sent[slot].find("?9?TTH:") != std::string::npos)
            sourceSlots.push_back(slot);
    }
    ASSERT_EQ(sourceSlots.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sourceSlots[i], (i + 1) * Turn) << i;
        EXPECT_EQ(sent[sourceSlots[i]], "$Search Hub:tester F?F?0?9?TTH:" + sources[i].toBase32() + "|");
    }
    EXPECT_EQ(sent.back(), "$Search Hub:tester F?F?0?1?page" + std::to_string(slots - 3) + "|");
}

// A stream waits for its source search: it goes out when it is made, not on the next
// timer step; a search nobody waits for keeps waiting for the timer.
TEST_F(SearchManagerTest, urgentSourceSearchGoesOutWithoutWaitingForTheTimer)
{
    m_manager->stop();
    m_manager->setTimerInterval({3600, 0});
    m_manager->start(&m_poller);
    m_manager->searchTTHPassive(HashB, "tester", false);
    pumpFor(50ms);
    EXPECT_TRUE(searchesSent().empty());

    const std::string urgent = m_manager->searchTTHPassive(HashA, "tester", true);
    ASSERT_TRUE(waitForSearches(1));
    EXPECT_EQ(searchesSent()[0], "$Search Hub:tester F?F?0?9?TTH:" + HashA.toBase32() + "|");
    EXPECT_EQ(m_manager->getSearchState(urgent), SearchManager::ActiveSearch);
}

// Asked for before the hub session has logged in, it goes out the moment the hub takes
// searches, not on a timer step (there is none here).
TEST_F(SearchManagerTest, urgentSearchMadeBeforeLoginGoesOutAtLogin)
{
    m_manager->stop();
    m_manager->setTimerInterval({3600, 0});
    m_manager->start(&m_poller);
    // The session stays down until the test lets it reconnect: a short reconnect delay
    // could end before the loop notices the close.
    HubClient::Timing timing = m_client->getTiming();
    timing.afterClose = {3600, 0};
    m_client->setTiming(timing);
    m_hub.closeConnection(0);
    ASSERT_TRUE(waitUntil([&] { return !m_client->isConnected(); }));
    const std::string urgent = m_manager->searchTTHPassive(HashA, "tester", true);
    m_client->setAddressAndReconnect({0, 0}, "127.0.0.1", m_hub.port());
    ASSERT_TRUE(waitUntil([&] { return m_hub.connectionCount() == 2 && searchesSent(1).size() == 1; }));
    EXPECT_EQ(searchesSent(1)[0], "$Search Hub:tester F?F?0?9?TTH:" + HashA.toBase32() + "|");
    EXPECT_EQ(m_manager->getSearchState(urgent), SearchManager::ActiveSearch);
}

TEST_F(SearchManagerTest, waitAndExpireTimesCountDownForTwoSearchesAddedTogether)
{
    const std::string first = m_manager->searchPassive("ANY", "first", "tester");
    const std::string second = m_manager->searchPassive("ANY", "second", "tester");
    ASSERT_TRUE(waitForSearches(1));

    const std::string header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";
    auto document = [&](int wait, int expire) {
        return header + "<SearchResults>\r\n\t<WaitTime>" + std::to_string(wait) + "</WaitTime>\r\n\t<ExpireTime>" +
               std::to_string(expire) + "</ExpireTime>\r\n\t<Results/>\r\n\t<BadResults/>\r\n</SearchResults>\r\n";
    };
    EXPECT_EQ(m_manager->getResultsXml(first, 0), document(0, 30));
    EXPECT_EQ(m_manager->getResultsXml(second, 0), document(30, 0));
    EXPECT_EQ(m_manager->getWaitTime(second), 30u);
    m_now = T0 + 10;
    EXPECT_EQ(m_manager->getResultsXml(first, 0), document(0, 20));
    EXPECT_EQ(m_manager->getResultsXml(second, 0), document(20, 0));

    ASSERT_TRUE(at(T0 + 31, [&] { return searchesSent().size() == 2; }));
    EXPECT_EQ(m_manager->getSearchState(second), SearchManager::ActiveSearch);
    // Done: no wait, no expiry, and its results are no longer served.
    EXPECT_EQ(m_manager->getResultsXml(first, 0), document(0, 0));
}

// Source searches in the done list come back at level 3: the wait of a search that has
// nothing queued ahead of it counts them (send spacing W = 30 s, lifetime 300 s).
TEST_F(SearchManagerTest, waitCountsSourceSearchesThatWillComeBack)
{
    const std::string source = m_manager->searchTTHPassive(HashA, "tester", false);
    ASSERT_TRUE(waitForSearches(1));
    ASSERT_TRUE(at(T0 + 31, [&] { return m_manager->getSearchState(source) == SearchManager::Done; }));
    const std::string user = m_manager->searchPassive("ANY", "now", "tester");
    ASSERT_TRUE(waitForSearches(2));

    // The source search is back 300 s after its send: 269 s from now.
    EXPECT_EQ(m_manager->getWaitTime(user), 269u);
    // From here on the clock moves without timer steps, so the queue stays as it is.
    m_now = T0 + 250;
    EXPECT_EQ(m_manager->getWaitTime(user), 50u);
    const std::string second = m_manager->searchPassive("ANY", "second", "tester");
    const std::string third = m_manager->searchPassive("ANY", "third", "tester");
    // Three queued searches (the active one among them) outweigh its return: 3 W + 1 W.
    EXPECT_EQ(m_manager->getWaitTime(user), 120u);
    EXPECT_EQ(m_manager->getWaitTime(second), 0u);
    EXPECT_EQ(m_manager->getWaitTime(third), 30u);
}

// Answers come from anyone: the active search keeps a bounded number of them.
TEST_F(SearchManagerTest, theActiveSearchKeepsABoundedNumberOfAnswers)
{
    const std::string id = m_manager->searchPassive("ANY", "Matrix", "tester");
    ASSERT_TRUE(waitForSearches(1));
    for (size_t i = 0; i < SearchManager::MaxResultsPerSearch + 500; ++i)
        m_manager->onSearchResult(answer("peer" + std::to_string(i), "matrix.avi", HashA));
    EXPECT_EQ(m_manager->takeResults(id, 0).size(), SearchManager::MaxResultsPerSearch);
    // Taking them makes room again.
    m_manager->onSearchResult(answer("late", "matrix.avi", HashA));
    EXPECT_EQ(m_manager->takeResults(id, 0).size(), 1u);
}

TEST_F(SearchManagerTest, answersJoinTheActiveSearchAndAreTakenInPieces)
{
    Recorder recorder;
    m_manager->addListener(&recorder);
    const std::string id = m_manager->searchPassive("ANY", "Matrix", "tester");
    ASSERT_TRUE(waitForSearches(1));

    m_manager->onSearchResult(answer("alice", "films\\the.matrix.avi", HashA));
    m_manager->onSearchResult(answer("bob", "trailer.avi", HashB));
    m_manager->onSearchResult(answer("carol", "MATRIX"));
    EXPECT_EQ(recorder.paths, (std::vector<std::string> {"films\\the.matrix.avi", "trailer.avi", "MATRIX"}));
    m_manager->removeListener(&recorder);

    const std::string taken = m_manager->getResultsXml(id, 2);
    const std::string header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";
    EXPECT_EQ(taken, header +
                         "<SearchResults>\r\n"
                         "\t<WaitTime>0</WaitTime>\r\n"
                         "\t<ExpireTime>30</ExpireTime>\r\n"
                         "\t<Results>\r\n"
                         "\t\t<Result>\r\n"
                         "\t\t\t<TTH>" + HashA.toBase32() + "</TTH>\r\n"
                         "\t\t\t<Name>the.matrix.avi</Name>\r\n"
                         "\t\t\t<File>films\\the.matrix.avi</File>\r\n"
                         "\t\t\t<Type>VIDEO</Type>\r\n"
                         "\t\t\t<Size>1000</Size>\r\n"
                         "\t\t\t<Nick>alice</Nick>\r\n"
                         "\t\t\t<Slots>4</Slots>\r\n"
                         "\t\t\t<FreeSlots>1</FreeSlots>\r\n"
                         "\t\t</Result>\r\n"
                         "\t</Results>\r\n"
                         "\t<BadResults>\r\n"
                         "\t\t<Result>\r\n"
                         "\t\t\t<TTH>" + HashB.toBase32() + "</TTH>\r\n"
                         "\t\t\t<Name>trailer.avi</Name>\r\n"
                         "\t\t\t<File>trailer.avi</File>\r\n"
                         "\t\t\t<Type>VIDEO</Type>\r\n"
                         "\t\t\t<Size>1000</Size>\r\n"
                         "\t\t\t<Nick>bob</Nick>\r\n"
                         "\t\t\t<Slots>4</Slots>\r\n"
                         "\t\t\t<FreeSlots>1</FreeSlots>\r\n"
                         "\t\t</Result>\r\n"
                         "\t</BadResults>\r\n"
                         "</SearchResults>\r\n");

    // The rest, then what arrived since; a folder from another client has no type text
    // and is typed a folder all the same.
    m_manager->onSearchResult(answer("dave", "x/matrix reloaded"));
    const std::string rest = m_manager->getResultsXml(id, 0);
    EXPECT_NE(rest.find("<Name>MATRIX</Name>"), std::string::npos);
    EXPECT_NE(rest.find("<Name>matrix reloaded</Name>"), std::string::npos);
    EXPECT_NE(rest.find("<TTH>" + std::string(39, 'A') + "</TTH>"), std::string::npos);
    EXPECT_NE(rest.find("<Type>Folder</Type>"), std::string::npos);
    EXPECT_EQ(rest.find("<Type/>"), std::string::npos);
    EXPECT_NE(rest.find("<BadResults/>"), std::string::npos);
    EXPECT_TRUE(m_manager->takeResults(id, 0).empty());
    m_manager->onSearchResult(answer("erin", "matrix.iso", HashC));
    EXPECT_EQ(m_manager->takeResults(id, -1).size(), 1u);

    // A queued search has no results to take.
    const std::string queued = m_manager->searchPassive("ANY", "Matrix", "tester");
    m_manager->onSearchResult(answer("frank", "matrix.mkv", HashC));
    EXPECT_TRUE(m_manager->takeResults(queued, 0).empty());
    EXPECT_EQ(m_manager->takeResults(id, 0).size(), 1u);
}

// "$SR" relayed by the hub and "$SR" datagrams from active peers both reach the search.
TEST_F(SearchManagerTest, answersArriveThroughTheHubAndByUdp)
{
    const std::string id = m_manager->searchPassive("ANY", "matrix", "tester");
    ASSERT_TRUE(waitForSearches(1));

    ASSERT_TRUE(m_hub.sendTo("tester", "$SR alice Films\\The.Matrix.avi\x05" "700 2/3\x05TTH:" + HashA.toBase32() +
                                           " (127.0.0.1:411)\x05tester|"));
    const std::string datagram = "$SR bob clips/trailer.avi\x05" "80 0/1\x05TTH:" + HashB.toBase32() +
                                 " (127.0.0.1:411)|";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(m_udp.getPort());
    EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
    ::close(fd);

    std::vector<SearchResult> results;
    ASSERT_TRUE(waitUntil([&] {
        for (SearchResult& result : m_manager->takeResults(id, 0))
            results.push_back(result);
        return results.size() == 2;
    }));
    std::sort(results.begin(), results.end(),
              [](const SearchResult& a, const SearchResult& b) { return a.getNick() < b.getNick(); });
    EXPECT_EQ(results[0].getFileName(), "The.Matrix.avi");
    EXPECT_EQ(results[0].getTargetNick(), "tester");
    EXPECT_EQ(results[0].getTTH(), HashA);
    EXPECT_TRUE(results[0].matchesQuery());
    EXPECT_EQ(results[1].getPath(), "clips/trailer.avi");
    EXPECT_EQ(results[1].getTargetNick(), "");
    EXPECT_EQ(results[1].getSize(), 80);
    EXPECT_FALSE(results[1].matchesQuery());
}

TEST_F(SearchManagerTest, answersWhileNoSearchIsActiveJoinNone)
{
    const std::string id = m_manager->searchPassive("ANY", "late", "tester");
    ASSERT_TRUE(waitForSearches(1));
    m_manager->onSearchResult(answer("alice", "late.avi", HashA));
    ASSERT_TRUE(at(T0 + 31, [&] { return m_manager->getSearchState(id) == SearchManager::Done; }));
    m_manager->onSearchResult(answer("bob", "late too.avi", HashB));

    const size_t before = searchEvents().size();
    EXPECT_TRUE(m_manager->removeSearch(id));
    EXPECT_FALSE(m_manager->removeSearch(id));
    const std::vector<Event> events = searchEvents();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), (Event {{"category", "0"}, {"query", "late"}, {"count", "1"}}));
    EXPECT_EQ(m_manager->getSearchState(id), SearchManager::Unknown);
}

TEST_F(SearchManagerTest, userSearchesExpireAndSourceSearchesComeBackWithTheirResults)
{
    const std::string user = m_manager->searchPassive("VIDEO", "clip", "tester");
    const std::string source = m_manager->searchTTHPassive(HashC, "tester", false);
    ASSERT_TRUE(waitForSearches(1));
    m_manager->onSearchResult(answer("alice", "clip.avi", HashA));
    ASSERT_TRUE(at(T0 + 31, [&] { return searchesSent().size() == 2; }));
    m_manager->onSearchResult(answer("bob", "whatever.bin", HashC));
    m_manager->onSearchResult(answer("carol", "other.bin", HashC));
    ASSERT_TRUE(at(T0 + 62, [&] { return m_manager->getSearchState(source) == SearchManager::Done; }));

    // 300 s after its send the user search is gone; the source search is due 31 s later.
    const size_t before = searchEvents().size();
    ASSERT_TRUE(at(T0 + 301, [&] { return m_manager->getSearchState(user) == SearchManager::Unknown; }));
    EXPECT_EQ(m_manager->getSearchState(source), SearchManager::Done);
    ASSERT_TRUE(at(T0 + 332, [&] { return searchesSent().size() == 3; }));
    EXPECT_EQ(m_manager->getSearchState(source), SearchManager::ActiveSearch);
    EXPECT_EQ(searchesSent().back(), "$Search Hub:tester F?F?0?9?TTH:" + HashC.toBase32() + "|");

    const std::vector<Event> events = searchEvents();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], (Event {{"category", "6"}, {"query", "clip"}, {"count", "1"}}));
    EXPECT_EQ(events[before + 1], (Event {{"category", "8"}, {"query", HashC.toBase32()}, {"count", "2"}}));

    // It kept its results and count; a TTH query never matches a file name.
    m_manager->onSearchResult(answer("dave", "third.bin", HashC));
    const std::vector<SearchResult> results = m_manager->takeResults(source, 0);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].getNick(), "bob");
    EXPECT_EQ(results[2].getNick(), "dave");
    for (const SearchResult& result : results)
        EXPECT_FALSE(result.matchesQuery());
    EXPECT_TRUE(m_manager->removeSearch(source));
    EXPECT_EQ(searchEvents().back().at("count"), "3");
}

// An interval below one second would give a search no window and no lifetime: it would
// vanish when the clock's second turns, between its send and the page's first look.
TEST_F(SearchManagerTest, intervalsBelowOneSecondCountAsOne)
{
    for (const int32_t interval : {0, -30, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(interval);
        m_manager->stop();
        SearchManager::destroyInstance();
        Settings::getInstance()->set(I::MinSearchInterval, interval);
        m_manager = SearchManager::getInstance();
        m_manager->setClock([this] { return m_now; });
        m_manager->setTimerInterval({0, 10000});
        m_manager->start(&m_poller);

        const int64_t base = m_now = T0 + 1000 * (1 + searchesSent().size());
        const size_t before = searchesSent().size();
        const std::string first = m_manager->searchPassive("ANY", "first", "tester");
        const std::string second = m_manager->searchPassive("ANY", "second", "tester");
        ASSERT_TRUE(waitForSearches(before + 1));
        EXPECT_EQ(m_manager->getTimeToNextSearch(), 2u);
        EXPECT_EQ(m_manager->getWaitTime(second), 2u);

        m_now = base + 2;
        pumpFor(60ms);
        EXPECT_EQ(m_manager->getSearchState(first), SearchManager::ActiveSearch);
        ASSERT_TRUE(at(base + 3, [&] { return searchesSent().size() == before + 2; }));
        EXPECT_EQ(m_manager->getSearchState(first), SearchManager::Done);

        // Results are kept 20 x 1 s after the send.
        m_now = base + 20;
        pumpFor(60ms);
        EXPECT_EQ(m_manager->getSearchState(first), SearchManager::Done);
        ASSERT_TRUE(at(base + 21, [&] { return m_manager->getSearchState(first) == SearchManager::Unknown; }));
    }
}

// An active search names our address: it waits until the hub told us, and then goes
// out with it. A passive one needs no address (hubs tell it only after our $MyINFO).
// A search goes out in the connection mode of the moment it is sent, its repeats too: a
// source search made before the mode was known must not stay passive (passive peers could
// never answer it), nor an active one name an address we no longer have.
TEST_F(SearchManagerTest, eachSendTakesTheModeOfTheMoment)
{
    const std::string activeForm = "$Search 127.0.0.1:" + std::to_string(m_udp.getPort()) + " F?F?0?9?TTH:";
    const std::string passiveForm = "$Search Hub:tester F?F?0?9?TTH:";
    // Made while passive: it goes out passive.
    const std::string source = m_manager->searchTTHPassive(HashC, "tester", false);
    ASSERT_TRUE(waitForSearches(1));
    EXPECT_EQ(searchesSent().back(), passiveForm + HashC.toBase32() + "|");

    // Active before the repeat: the repeat is active, to our UDP port.
    m_client->setMode(HubClient::Active);
    ASSERT_TRUE(at(T0 + 332, [&] { return searchesSent().size() == 2; }));
    EXPECT_EQ(m_manager->getSearchState(source), SearchManager::ActiveSearch);
    EXPECT_EQ(searchesSent().back(), activeForm + HashC.toBase32() + "|");

    // A search made in active form goes out passive once we are passive, or while no
    // address of ours is known.
    m_client->setMode(HubClient::Passive);
    m_manager->searchActive("ANY", "now", "127.0.0.9", 4000);
    ASSERT_TRUE(at(T0 + 363, [&] { return searchesSent().size() == 3; }));
    EXPECT_EQ(searchesSent().back(), "$Search Hub:tester F?F?0?1?now|");
    m_client->setExternalIp("");
    m_client->setMode(HubClient::Active);
    m_manager->searchActive("ANY", "later", "127.0.0.9", 4000);
    ASSERT_TRUE(at(T0 + 394, [&] { return searchesSent().size() == 4; }));
    EXPECT_EQ(searchesSent().back(), "$Search Hub:tester F?F?0?1?later|");
}

// A search that went out passive while the port check was still under way goes out
// again in the active form once we are active, at the next spacing, not at its repeat:
// peers may have dropped the passive one.
TEST_F(SearchManagerTest, aPassiveSendGoesOutAgainActiveOnceWeAreActive)
{
    m_manager->searchTTHPassive(HashC, "tester", false);
    ASSERT_TRUE(waitForSearches(1));
    EXPECT_EQ(searchesSent().back(), "$Search Hub:tester F?F?0?9?TTH:" + HashC.toBase32() + "|");
    m_client->setMode(HubClient::Active);
    ASSERT_TRUE(at(T0 + 16, [&] { return searchesSent().size() == 2; }));
    EXPECT_EQ(searchesSent().back(),
              "$Search 127.0.0.1:" + std::to_string(m_udp.getPort()) + " F?F?0?9?TTH:" + HashC.toBase32() + "|");
}

TEST_F(SearchManagerTest, waitsForASession)
{
    m_manager->searchPassive("ANY", "patience", "tester");
    ASSERT_TRUE(waitForSearches(1));

    // The hub drops us: the next search waits, is tried every step, and goes out on the
    // new session.
    m_hub.closeConnection(0);
    ASSERT_TRUE(waitUntil([&] { return !m_client->isConnected(); }));
    const std::string next = m_manager->searchPassive("ANY", "again", "tester");
    m_now = T0 + 31;
    ASSERT_TRUE(waitUntil([&] { return m_hub.connectionCount() == 2 && searchesSent(1).size() == 1; }));
    EXPECT_EQ(searchesSent(1).front(), "$Search Hub:tester F?F?0?1?again|");
    EXPECT_EQ(m_manager->getSearchState(next), SearchManager::ActiveSearch);
}

// The manager outlives the engine object: after a restart it must use the new hub client.
TEST_F(SearchManagerTest, usesTheHubClientOfTheCurrentEngine)
{
    m_manager->searchPassive("ANY", "before", "tester");
    ASSERT_TRUE(waitForSearches(1));
    stopHubClient();
    startHubClient();
    ASSERT_TRUE(waitUntil([&] { return m_hub.connectionCount() == 2 && m_hub.isOnline("tester") &&
                                       !m_client->getExternalIp().empty(); }));
    m_manager->searchPassive("ANY", "after", "tester");
    ASSERT_TRUE(at(T0 + 31, [&] { return searchesSent(1).size() == 1; }));
    EXPECT_EQ(searchesSent(1).front(), "$Search Hub:tester F?F?0?1?after|");
}

TEST(SearchManagerDeathTest, unknownIdsHaveNoDocumentAndStartIsOnce)
{
    EXPECT_DEATH(SearchManager::getInstance()->getResultsXml("nope", 0), "");
    Poller poller;
    EXPECT_DEATH(
        {
            SearchManager::getInstance()->start(&poller);
            SearchManager::getInstance()->start(&poller);
        },
        "");
    EXPECT_DEATH(SearchManager::getInstance()->stop(), "");
}

} // namespace

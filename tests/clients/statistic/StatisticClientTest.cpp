/*
 * Tests StatisticClient by driving it through the ClientManager singleton on a Poller that
 * LoopPump turns, and by reading what it produced back from the SQLite tracking database.
 * startClient gives the client a clock that returns m_now, so a test sets connect times by moving
 * that field. removeClients takes the clients out of the registry the way the engine does at
 * shutdown, and that removal is what makes the final totals get stored. TearDown then destroys the
 * Tracker, clears the collector address and deletes the database file, so the next test starts
 * with no events and no address.
 */
#include "clients/statistic/StatisticClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "LoopbackCollector.h"
#include "HubSession.h"
#include "LoopPump.h"
#include "Poller.h"
#include "EngineEvents.h"
#include "SQLiteHandler.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TestHub.h"
#include "Tracker.h"
#include "TrackingDb.h"
#include "Uploader.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktTracker.h"
#include "YktTransaction.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

namespace {

// One stored tracking event, cut down to what the tests compare: its name, its parameter map and
// its service type as a plain int.
struct Event
{
    std::string name;
    Params params;
    int serviceType;
};

// Adds seconds and microseconds to a timeval with a single carry: {10, 900000} plus (0, 200000)
// gives tv_usec 1100000, which becomes {11, 100000}. Both micros and t.tv_usec must be below
// 1000000 for one carry to be enough.
timeval plus(const timeval& t, time_t seconds, suseconds_t micros)
{
    timeval r {t.tv_sec + seconds, t.tv_usec + micros};
    if (r.tv_usec >= 1000000) {
        r.tv_sec += 1;
        r.tv_usec -= 1000000;
    }
    return r;
}

// "uid=1f&t=x&_=12" -> "uid=*&t=x&_=*"
std::string withVaryingValuesBlanked(const std::string& target)
{
    // Keys whose values change from run to run; only these are blanked.
    static const std::set<std::string> Varying = {"uid", "sid", "tz", "qt", "_"};
    const size_t query = target.find('?');
    // A target without a query part has nothing to blank.
    if (query == std::string::npos)
        return target;
    std::string out = target.substr(0, query + 1);
    size_t begin = query + 1;
    // The loop runs while begin <= size, so an empty field after a trailing '&' is still copied.
    // After the last field begin becomes size + 1, which ends the loop.
    while (begin <= target.size()) {
        size_t end = target.find('&', begin);
        if (end == std::string::npos)
            end = target.size();
        const std::string field = target.substr(begin, end - begin);
        const size_t equals = field.find('=');
        const std::string key = field.substr(0, equals);
        // A listed key is blanked only when it has an '='; a bare "uid" with no value is copied
        // unchanged.
        out += Varying.count(key) && equals != std::string::npos ? key + "=*" : field;
        // '&' is written again only between fields, so the output keeps the input's separators and
        // adds no trailing one.
        if (end < target.size())
            out += '&';
        begin = end + 1;
    }
    return out;
}

class StatisticClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // dataPath must be set before database() builds its path.
        initDataPaths();
        ASSERT_TRUE(m_poller.initPriorities(5));
        // The poller is registered before any addClient call, so added clients are attached to it.
        ClientManager::getInstance()->setPoller(&m_poller);
    }

    void TearDown() override
    {
        // Clients go first, while the Tracker still exists, because removing the StatisticClient
        // stores its last netstat event.
        removeClients();
        ClientManager::getInstance()->setPoller(nullptr);
        Tracker::destroyInstance();
        Uploader::setCollectorAddress("");
        // Deleting the file means netstatCount and events see only the next test's rows.
        std::remove(database().c_str());
    }

    static std::string database() { return dataPath + "lirna-tracking.db"; }

    // The events queued so far, read through a connection of their own.
    static std::vector<Event> events(const std::string& name)
    {
        std::vector<Event> found;
        // Events are written asynchronously, so the read waits until the queued ones are stored; a
        // timeout fails the test but the read still goes ahead.
        EXPECT_TRUE(waitEngineEventsStored());
        SQLiteHandler reader(database());
        // Every loaded row is deleted here, including those whose name does not match.
        for (YktTransaction* row : reader.loadTransactions()) {
            const YktEvent* event = row->getEvent();
            if (event->getEventName() == name)
                found.push_back({event->getEventName(), event->getEventParams(), static_cast<int>(event->getServiceType())});
            delete row;
        }
        return found;
    }

    static long long netstatCount()
    {
        // Before the first event there is no database yet.
        const std::string count =
            TrackingDb::query(database(), "select count(*) from transactions where event_name = 'p2p/netstat'");
        // TrackingDb::query answers with text: an empty answer, or "error" when there is no table
        // yet, both count as zero rows.
        return count.empty() || count == "error" ? 0 : std::stoll(count);
    }

    void startClient()
    {
        m_client = std::make_unique<StatisticClient>();
        // The lambda reads m_now on every call, so later assignments to m_now change what the
        // client sees as the current time.
        m_client->setClock([this] { return m_now; });
        // Starting at the poller's start time makes the first connect measure from the loop start.
        m_now = m_poller.getStartTime();
        ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    }
    // As the engine ends: out of the registry, then deleted.
    void removeClients()
    {
        if (m_hubClient) {
            ClientManager::getInstance()->removeClient(m_hubClient.get());
            // The hub client's removal is pumped for 20 ms so the loop handles what its disconnect
            // triggers before that client is freed.
            pumpFor(20ms);
            m_hubClient.reset();
        }
        if (m_client) {
            ClientManager::getInstance()->removeClient(m_client.get());
            m_client.reset();
        }
    }

    bool waitUntil(const std::function<bool()>& done) { return m_loop.waitUntil(done); }
    void pumpFor(std::chrono::milliseconds span) { m_loop.pumpFor(span); }

    Poller m_poller;
    // m_loop is built from m_poller, so m_poller must stay declared before it.
    LoopPump m_loop {m_poller};
    // The time the client's injected clock reports; only clients started through startClient read
    // it.
    timeval m_now {0, 0};
    std::unique_ptr<StatisticClient> m_client;
    std::unique_ptr<HubClient> m_hubClient;
};

TEST_F(StatisticClientTest, aShortRunReportsItsTotalsOnceAtItsEnd)
{
    startClient();
    m_client->addReceived(1000);
    m_client->addReceived(4294967296);   // past 32 bits
    m_client->addSent(5);
    pumpFor(30ms);
    EXPECT_TRUE(events("p2p/netstat").empty()) << "nothing before the hour is up";

    removeClients();
    const std::vector<Event> netstat = events("p2p/netstat");
    ASSERT_EQ(netstat.size(), 1u);
    EXPECT_EQ(netstat[0].params, (Params {{"rx_bytes", "4294968296"}, {"tx_bytes", "5"}}));
    EXPECT_EQ(netstat[0].serviceType, 2);
}

TEST_F(StatisticClientTest, totalsAreReportedAtEveryTickAndNeverReset)
{
    // No clock is injected here, so the 20 ms interval ({0, 20000}) runs on the client's own
    // clock.
    m_client = std::make_unique<StatisticClient>();
    m_client->setNetstatInterval({0, 20000});
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_client.get()));
    m_client->addSent(7);
    // Two stored ticks show the report repeats without further calls.
    ASSERT_TRUE(waitUntil([&] { return netstatCount() >= 2; }));
    m_client->addReceived(3);
    // A tick already on its way to the store may still come with the old totals: wait
    // for the first that has the new one.
    Params last;
    ASSERT_TRUE(waitUntil([&] {
        last = events("p2p/netstat").back().params;
        return last["rx_bytes"] == "3";
    }));
    // tx_bytes is still 7 after later ticks: totals are cumulative, not per interval.
    EXPECT_EQ(last, (Params {{"rx_bytes", "3"}, {"tx_bytes", "7"}}));
}

TEST_F(StatisticClientTest, connectTimesCountFromTheLoopStartThenFromTheLastOne)
{
    startClient();
    const timeval start = m_poller.getStartTime();
    // Each connect reports whole seconds since the previous one, or since the loop start for the
    // first: 5.7 s gives "5", 105.9 - 5.7 = 100.2 gives "100", and 106.1 - 105.9 = 0.2 gives "0".
    m_now = plus(start, 5, 700000);
    m_client->sendConnect();   // the hub came up 5.7 s after the loop started
    m_now = plus(start, 105, 900000);
    m_client->sendConnect();   // and went down 100.2 s later
    m_now = plus(start, 106, 100000);
    m_client->sendConnect();   // 0.2 s of pause
    const std::vector<Event> connects = events("p2p/connect");
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[0].params, (Params {{"time", "5"}}));
    EXPECT_EQ(connects[1].params, (Params {{"time", "100"}}));
    EXPECT_EQ(connects[2].params, (Params {{"time", "0"}}));
    EXPECT_EQ(connects[0].serviceType, 2);
}

TEST_F(StatisticClientTest, hubConnectionOpeningAndClosingAreReported)
{
    TestHub hub;
    Sandbox sandbox;
    configureTestHubSession(hub.port(), sandbox.path() + "/conf.xml");
    startClient();
    // The hub's connect is stamped 3 s after the loop start.
    m_now = plus(m_poller.getStartTime(), 3, 0);
    m_hubClient = std::make_unique<HubClient>();
    // The session stays down once closed: a reconnect could end before the loop notices.
    HubClient::Timing timing;
    timing.afterClose = {3600, 0};
    m_hubClient->setTiming(timing);
    ASSERT_TRUE(ClientManager::getInstance()->addClient(m_hubClient.get()));
    // Our side is connected before the hub's thread has accepted: it can close only a
    // connection it has.
    ASSERT_TRUE(waitUntil([&] { return m_hubClient->isConnected() && hub.connectionCount() == 1; }));
    ASSERT_EQ(events("p2p/connect").size(), 1u);
    EXPECT_EQ(events("p2p/connect")[0].params, (Params {{"time", "3"}}));

    // The close comes 100 s after the connect in client time, so the second event reports "100".
    m_now = plus(m_now, 100, 0);
    hub.closeConnection(0);
    ASSERT_TRUE(waitUntil([&] { return !m_hubClient->isConnected(); }));
    const std::vector<Event> connects = events("p2p/connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].params, (Params {{"time", "100"}}));
}

TEST_F(StatisticClientTest, collectorReceivesTheStatisticsRequests)
{
    LoopbackCollector collector;
    // The Uploader gets the collector's address before the Tracker session starts and dispatches.
    Uploader::setCollectorAddress(collector.address());
    Tracker::getInstance()->getTracker()->startSession();
    startClient();
    m_client->addReceived(1234);
    m_client->addSent(56);
    m_now = plus(m_poller.getStartTime(), 42, 0);
    m_client->sendConnect();
    // Removal stores the netstat event; dispatch then uploads it together with the connect event.
    removeClients();
    Tracker::getInstance()->getTracker()->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == 2; }));

    // The request targets as the collector read them, with the values that vary (the
    // ids, the clock fields and the cache breaker) blanked.
    std::vector<std::string> targets;
    for (const auto& request : collector.requests())
        targets.push_back(withVaryingValuesBlanked(request.target));
    // Sorting makes the comparison independent of the order in which the two requests arrived.
    std::sort(targets.begin(), targets.end());
    // Each parameter appears in the target with a leading underscore (time=42 becomes _time=42),
    // after the common fields.
    EXPECT_EQ(targets, (std::vector<std::string> {
                           "/2/collect/2?uid=*&sid=*&tz=*&qt=*&t=p2p%2fconnect&_time=42&_=*",
                           "/2/collect/2?uid=*&sid=*&tz=*&qt=*&t=p2p%2fnetstat&_rx%5fbytes=1234&_tx%5fbytes=56&_=*",
                       }));
}

TEST_F(StatisticClientTest, anEmptyCollectorAddressSendsNothing)
{
    // The collector address stays empty, because TearDown of the previous test cleared it.
    LoopbackCollector collector;   // running, but nobody was told its address
    startClient();
    m_client->addSent(1);
    removeClients();
    Tracker::getInstance()->getTracker()->dispatch();
    // Destroying the instance waits for its I/O thread, so a request, had one been sent, would
    // already have reached the collector.
    Tracker::destroyInstance();   // its I/O thread has finished with the dispatch
    EXPECT_EQ(collector.requestCount(), 0u);
    // The single netstat row stays in the transactions table.
    EXPECT_EQ(TrackingDb::count(database(), "transactions"), 1) << "the event waits for an address";
}

} // namespace

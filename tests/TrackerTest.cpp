/*
 * Runs the Tracker singleton against a fresh data folder per test and reads back what it stored
 * through a second database connection. One test checks that events are queued as transaction rows
 * with their names, parameters and service type. The other checks that without a collector address
 * a dispatch keeps the row, and that after a restart with a loopback collector set, the row is
 * sent and removed.
 */
#include "Tracker.h"

#include <list>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DataPaths.h"
#include "LoopbackCollector.h"
#include "Sandbox.h"
#include "SQLiteHandler.h"
#include "TrackingDb.h"
#include "Uploader.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktTracker.h"
#include "YktTransaction.h"

namespace
{
// Each test's data folder is its own, not yet made: the tracker makes it.
class TrackerTest : public ::testing::Test
{
protected:
    void SetUp() override { dataPath = m_sandbox.path() + "/data/"; }
    void TearDown() override
    {
        Tracker::destroyInstance();
        Uploader::setCollectorAddress("");
        dataPath = m_savedDataPath;
    }
    static std::string database() { return dataPath + "lirna-tracking.db"; }

    // This member is declared before m_sandbox and initialised from the global before SetUp
    // changes it, so TearDown can put the previous folder back.
    const std::string m_savedDataPath = dataPath;
    Sandbox m_sandbox;
};

TEST_F(TrackerTest, queuesEngineEventsInTheDataFolder)
{
    struct stat st{};
    ASSERT_NE(stat(dataPath.c_str(), &st), 0) << "the test's data folder starts absent";
    Tracker* tracker = Tracker::getInstance();
    ASSERT_EQ(stat(database().c_str(), &st), 0);

    tracker->sendEvent("env/info", {{"free_bytes", "123"}, {"total_free_bytes", "0"}});
    // The repeated time key leaves only the value 2 in the stored row, as the last check of this
    // test expects.
    tracker->sendEvent("start", {{"time", "1"}, {"time", "2"}});

    // Another connection reads what an engine start left behind, as the lead's test will.
    ASSERT_TRUE(TrackingDb::waitStored(*tracker->getTracker()));
    SQLiteHandler reader(database());
    // The rows are heap objects owned by the test and deleted at the end.
    std::list<YktTransaction*> rows = reader.loadTransactions();
    ASSERT_EQ(rows.size(), 2u);
    const YktEvent* info = rows.front()->getEvent();
    EXPECT_EQ(info->getEventName(), "env/info");
    EXPECT_EQ(info->getServiceType(), 2);
    EXPECT_EQ(info->getEventParams(),
              (std::map<std::string, std::string>{{"free_bytes", "123"}, {"total_free_bytes", "0"}}));
    EXPECT_EQ(rows.back()->getEvent()->getEventParams(), (std::map<std::string, std::string>{{"time", "2"}}));
    EXPECT_EQ(TrackingDb::query(database(), "select distinct service_type from transactions"), "2");
    for (YktTransaction* row : rows)
        delete row;
}

TEST_F(TrackerTest, emptyCollectorAddressKeepsEventsUntilOneIsSet)
{
    Tracker::getInstance()->getTracker()->startSession();
    Tracker::getInstance()->sendEvent("exit", {{"time", "5"}});
    Tracker::getInstance()->getTracker()->stopSession();
    Tracker::getInstance()->getTracker()->dispatch();
    // Destroying the singleton and calling getInstance again models a restart that must find the
    // row on disk.
    Tracker::destroyInstance();
    EXPECT_EQ(TrackingDb::count(database(), "transactions"), 1);

    // The next start finds the event and a loopback collector receives it.
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    Tracker::getInstance()->getTracker()->dispatch();
    ASSERT_TRUE(waitFor([&] { return TrackingDb::count(database(), "transactions") == 0; }));
    ASSERT_EQ(collector.requestCount(), 1u);
    const std::string target = collector.requests().front().target;
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(target.rfind("/2/collect/2?uid=", 0), 0u);
    EXPECT_NE(target.find("&sid="), std::string::npos);
    EXPECT_NE(target.find("&t=exit&_time=5&_="), std::string::npos);
}
} // namespace

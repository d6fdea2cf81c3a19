#include "YktTracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "LoopbackCollector.h"
#include "LoopbackSocket.h"
#include "SQLiteHandler.h"
#include "Sandbox.h"
#include "TrackingDb.h"
#include "Uploader.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktTransaction.h"

namespace
{
using namespace std::chrono_literals;

// The real uploader, counting its attempts and failures for the test to wait on.
class CountingUploader : public YktUploader
{
public:
    CountingUploader(long connectTimeoutMs = Uploader::DefaultConnectTimeoutMs,
                     long totalTimeoutMs = Uploader::DefaultTotalTimeoutMs)
        : m_real(connectTimeoutMs, totalTimeoutMs) {}
    bool init() override { return m_real.init(); }
    bool send(const std::string& path, const std::string& userAgent, void* tracker, void* transaction) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_ids.push_back(static_cast<YktTransaction*>(transaction)->getId());
        }
        const bool ok = m_real.send(path, userAgent, tracker, transaction);
        if (!ok)
            ++failures;
        ++attempts;
        return ok;
    }
    std::string errorString() override { return m_real.errorString(); }

    // The row id of each transaction at its request, in order.
    std::vector<int> ids() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ids;
    }

    std::atomic<int> attempts{0};
    std::atomic<int> failures{0};

private:
    Uploader m_real;
    mutable std::mutex m_mutex;
    std::vector<int> m_ids;
};

// The value of one query parameter of a request target; "<none>" when it is absent.
std::string param(const std::string& target, const std::string& name)
{
    const size_t query = target.find('?');
    size_t pos = query;
    while (pos != std::string::npos) {
        const size_t start = pos + 1;
        const size_t end = target.find('&', start);
        const std::string item = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item.compare(0, name.size() + 1, name + "=") == 0)
            return item.substr(name.size() + 1);
        pos = end;
    }
    return "<none>";
}

// The event names ("t") of every request the collector read, in order.
std::vector<std::string> names(const LoopbackCollector& collector)
{
    std::vector<std::string> result;
    for (const LoopbackCollector::Request& request : collector.requests())
        result.push_back(param(request.target, "t"));
    return result;
}

class YktTrackerTest : public ::testing::Test
{
protected:
    void TearDown() override { Uploader::setCollectorAddress(""); }

    std::unique_ptr<YktTracker> makeTracker(YktUploader* uploader)
    {
        return std::make_unique<YktTracker>(new SQLiteHandler(m_file), uploader);
    }
    // Dispatches again while waiting: an event whose send just failed becomes pending
    // only after the uploader returns.
    bool waitDelivering(YktTracker& tracker, const std::function<bool()>& done)
    {
        return waitFor(done, 10s, [&tracker] {
            tracker.dispatch();
            std::this_thread::sleep_for(20ms);
        });
    }

    Sandbox m_sandbox;
    const std::string m_file = m_sandbox.path() + "/lirna-tracking.db";
};

TEST_F(YktTrackerTest, collectorReceivesEveryEventOnceWithItsIdentity)
{
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    tracker->setUserAgent("Tamsken/1.0.7 Linux/6.1 desktop");
    tracker->setVersionExtension("2");
    tracker->startSession();
    for (int i = 0; i < 5; ++i)
        tracker->sendEvent(YktTracker::ServiceEngine, ("e" + std::to_string(i)).c_str(), {{"n", std::to_string(i)}});
    const std::string cid = TrackingDb::query(m_file, "select cid from tracker");
    ASSERT_EQ(cid.size(), 36u);
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == 5; }));
    ASSERT_TRUE(waitFor([&] {
        return TrackingDb::count(m_file, "transactions") == 0 && TrackingDb::count(m_file, "event_params") == 0;
    }));

    const auto requests = collector.requests();
    const std::string sid = param(requests[0].target, "sid");
    EXPECT_EQ(sid.size(), 36u);
    EXPECT_NE(sid, cid);
    for (int i = 0; i < 5; ++i) {
        const std::string& target = requests[static_cast<size_t>(i)].target;
        SCOPED_TRACE(target);
        EXPECT_EQ(target.rfind("/2/collect/2?uid=" + cid + "&sid=" + sid + "&tz=", 0), 0u);
        EXPECT_NE(target.find("&vext=2&t=e" + std::to_string(i) + "&_n=" + std::to_string(i) + "&_="),
                  std::string::npos);
        const int breaker = std::stoi(param(target, "_"));
        EXPECT_GE(breaker, 0);
        EXPECT_LE(breaker, 32767);
        EXPECT_EQ(requests[static_cast<size_t>(i)].userAgent, "Tamsken/1.0.7 Linux/6.1 desktop");
    }

    // Delivered events are never sent again: a later batch carries only the new event.
    tracker->stopSession();
    tracker->sendEvent(YktTracker::ServiceEngine, "marker");
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() >= 6; }));
    EXPECT_EQ(names(collector), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "marker"}));
    EXPECT_EQ(param(collector.requests().back().target, "sid"), "<none>");
}

TEST_F(YktTrackerTest, eventsWaitInTheDatabaseWhileTheCollectorIsDown)
{
    // Refused while held: another test's listener that accepts and never answers would
    // hold each request for its whole time-out.
    auto held = std::make_unique<RefusingPort>();
    const uint16_t port = held->port();
    Uploader::setCollectorAddress("http://127.0.0.1:" + std::to_string(port));
    auto* uploader = new CountingUploader;
    auto tracker = makeTracker(uploader);
    for (const char* name : {"a", "b", "c"})
        tracker->sendEvent(YktTracker::ServiceEngine, name, {{"k", name}});
    tracker->dispatch();
    const bool failed = waitFor([&] { return uploader->failures >= 3; });
    held.reset();
    ASSERT_TRUE(failed);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 3);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 3);

    LoopbackCollector collector(port);
    ASSERT_TRUE(waitDelivering(*tracker, [&] { return TrackingDb::count(m_file, "transactions") == 0; }));
    EXPECT_EQ(names(collector), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(param(collector.requests().back().target, "_k"), "c");
}

TEST_F(YktTrackerTest, unansweredOrRefusedRequestsKeepTheEvent)
{
    // Server errors and an unset collector address are not deliveries.
    LoopbackCollector collector;
    collector.setMode(LoopbackCollector::Mode::ServerError);
    Uploader::setCollectorAddress(collector.address());
    auto* uploader = new CountingUploader;
    auto tracker = makeTracker(uploader);
    tracker->sendEvent(YktTracker::ServiceEngine, "kept");
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return uploader->failures == 1; }));
    EXPECT_EQ(collector.requestCount(), 1u);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 1);

    Uploader::setCollectorAddress("");
    ASSERT_TRUE(waitDelivering(*tracker, [&] { return uploader->failures >= 3; }));
    EXPECT_EQ(collector.requestCount(), 1u);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 1);

    // The address comes from the user's conf.xml: a scheme other than http(s), here a
    // local file libcurl could read, delivers nothing either.
    m_sandbox.writeFile("2/collect/2", "read");
    Uploader::setCollectorAddress("file://" + m_sandbox.path());
    ASSERT_TRUE(waitDelivering(*tracker, [&] { return uploader->failures >= 5; }));
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 1);

    collector.setMode(LoopbackCollector::Mode::Ok);
    Uploader::setCollectorAddress(collector.address());
    ASSERT_TRUE(waitDelivering(*tracker, [&] { return TrackingDb::count(m_file, "transactions") == 0; }));
    EXPECT_EQ(param(collector.requests().back().target, "t"), "kept");
}

TEST_F(YktTrackerTest, stalledCollectorHoldsDestructionNoLongerThanOneTimeOut)
{
    LoopbackCollector collector;
    collector.setMode(LoopbackCollector::Mode::Stall);
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(new Uploader(500, 1500));
    for (const char* name : {"a", "b", "c", "d"})
        tracker->sendEvent(YktTracker::ServiceEngine, name);
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() >= 1; }));

    // Without limits this would hang for ever; the rest of the batch is not tried either
    // (trying it would take four time-outs). The count of requests shows that, so the
    // deadline can be generous enough for a loaded machine.
    EXPECT_TRUE(returnsWithin([&] { tracker.reset(); }, 30s));
    EXPECT_EQ(collector.requestCount(), 1u);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 4);
}

TEST_F(YktTrackerTest, corruptRowNeitherStopsConstructionNorBlocksTheOthers)
{
    {
        SQLiteHandler schema(m_file);
        auto* event = new YktEvent("good", YktTracker::ServiceEngine);
        YktTransaction good(event, boost::posix_time::second_clock::local_time());
        good.setApiVersion("2");
        schema.saveTransaction(nullptr, &good);
    }
    // Written by hand with the sqlite3 shell, as another program would leave it.
    const std::string sql =
        "insert into transactions(api_version, service_type, event_name, date) values('2', 2, 'bad', 'not a date');"
        "insert into event_params(transaction_id, name, value) values(last_insert_rowid(), 'x', 'y');";
    ASSERT_EQ(std::system(("sqlite3 '" + m_file + "' \"" + sql + "\"").c_str()), 0);
    ASSERT_EQ(TrackingDb::count(m_file, "transactions"), 2);

    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions where event_name = 'bad'"), 0);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 0);
    tracker->sendEvent(YktTracker::ServiceEngine, "marker");
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() >= 2; }));
    EXPECT_EQ(names(collector), (std::vector<std::string>{"good", "marker"}));
}

TEST_F(YktTrackerTest, timerSendsEventsWithoutAnExplicitDispatch)
{
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    tracker->setDispatchIterval(1);
    for (int i = 0; i < 10; ++i)
        tracker->sendEvent(YktTracker::ServiceEngine, ("e" + std::to_string(i)).c_str());
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == 10; }));
    EXPECT_EQ(names(collector), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
}

// The timer is armed by the first event and left alone by the ones after it: events that
// keep coming faster than the interval are still sent.
TEST_F(YktTrackerTest, eventsComingFasterThanTheIntervalAreStillSent)
{
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    tracker->setDispatchIterval(1);
    int sent = 0;
    // One event every 100 ms until the collector has some: a timer that each event put
    // off would never fire.
    ASSERT_TRUE(waitFor([&] {
        tracker->sendEvent(YktTracker::ServiceEngine, ("e" + std::to_string(sent++)).c_str());
        std::this_thread::sleep_for(100ms);
        return collector.requestCount() > 0;
    }, 20s)) << sent << " events sent";
    EXPECT_EQ(names(collector).front(), "e0");
}

TEST_F(YktTrackerTest, storedEventsAreSentWithTheirAgeAndIdentity)
{
    {
        SQLiteHandler store(m_file);
        store.saveClientId("stored-cid");
        const auto date = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(100);
        YktTransaction old(new YktEvent("old", YktTracker::ServiceEngine), date);
        old.setApiVersion("2");
        old.setClientId("stored-cid");
        old.setSessionId("old-session");
        old.setUserAgent("old agent");
        store.saveTransaction(nullptr, &old);
    }
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    tracker->dispatch();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == 1; }));
    const auto request = collector.requests().front();
    EXPECT_EQ(request.target.rfind("/2/collect/2?uid=stored-cid&sid=old-session&tz=", 0), 0u);
    const int age = std::stoi(param(request.target, "qt"));
    EXPECT_GE(age, 100);
    EXPECT_LT(age, 160);
    EXPECT_EQ(request.userAgent, "old agent");
}
// Another program (or our own I/O thread's long delete) holding the database must not
// hold the caller, which is the engine loop: the event is stored once the file is free.
TEST_F(YktTrackerTest, sendEventReturnsWhileTheDatabaseIsLockedAndStoresLater)
{
    auto tracker = makeTracker(nullptr);
    TrackingDb::WriteLock lock(m_file);
    ASSERT_TRUE(lock.isHeld());
    tracker->sendEvent(YktTracker::ServiceEngine, "locked", {{"k", "v"}});
    EXPECT_EQ(lock.count("transactions"), 0);
    lock.release();

    ASSERT_TRUE(waitFor([&] { return TrackingDb::count(m_file, "transactions where event_name = 'locked'") == 1; }));
    EXPECT_EQ(TrackingDb::query(m_file, "select value from event_params where name = 'k'"), "v");
}

// A dispatch asked for while the event still waits for its store (the file is locked)
// sends it once stored, without another dispatch or the timer.
TEST_F(YktTrackerTest, dispatchBeforeTheStoreSendsTheEventOnceStored)
{
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto tracker = makeTracker(nullptr);
    TrackingDb::WriteLock lock(m_file);
    ASSERT_TRUE(lock.isHeld());
    tracker->sendEvent(YktTracker::ServiceEngine, "waited");
    tracker->dispatch();
    EXPECT_EQ(collector.requestCount(), 0u);
    lock.release();
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == 1; }));
    EXPECT_EQ(names(collector), std::vector<std::string>{"waited"});
}

// Events are stored one after the other in the order they were sent, and a dispatch
// (here from a second thread, over and over) only ever sends stored ones.
TEST_F(YktTrackerTest, eventsAreStoredInSendOrderAndNoneIsSentBeforeItsStore)
{
    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    auto* uploader = new CountingUploader;
    auto tracker = makeTracker(uploader);
    constexpr int Count = 200;
    std::atomic<bool> sending{true};
    std::thread dispatcher([&] {
        while (sending)
            tracker->dispatch();
    });
    std::vector<std::string> sent;
    for (int i = 0; i < Count; ++i) {
        sent.push_back("e" + std::to_string(i));
        tracker->sendEvent(YktTracker::ServiceEngine, sent.back().c_str());
    }
    sending = false;
    dispatcher.join();
    tracker->dispatch();   // the last ones, once stored
    ASSERT_TRUE(waitFor([&] { return collector.requestCount() == Count; }, 30s)) << collector.requestCount();

    EXPECT_EQ(names(collector), sent);
    const std::vector<int> ids = uploader->ids();
    ASSERT_EQ(ids.size(), static_cast<size_t>(Count));
    EXPECT_GT(ids.front(), 0);
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<int>()), ids.end())
        << "row ids rise in the order sent";
    EXPECT_TRUE(waitFor([&] { return TrackingDb::count(m_file, "transactions") == 0; }));
}

// Events handed over just before the tracker goes are stored by its destruction, so the
// next start sends them.
TEST_F(YktTrackerTest, destructionStoresEveryEventHandedOver)
{
    auto tracker = makeTracker(nullptr);
    for (int i = 0; i < 100; ++i)
        tracker->sendEvent(YktTracker::ServiceEngine, ("e" + std::to_string(i)).c_str(), {{"n", std::to_string(i)}});
    tracker.reset();
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 100);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 100);
    EXPECT_EQ(TrackingDb::query(m_file, "select event_name from transactions order by transaction_id desc limit 1"), "e99");
}
} // namespace

// The queue's bounds, with an in-memory store and an uploader that delivers at once.
#include "YktTracker.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "TrackingDb.h"
#include "WaitFor.h"
#include "YktEvent.h"
#include "YktStorage.h"
#include "YktTrackerPrivate.h"
#include "YktTransaction.h"
#include "YktUploader.h"

namespace
{
class MemoryStorage : public YktStorage
{
public:
    explicit MemoryStorage(std::list<YktTransaction*> stored = {}) : m_stored(std::move(stored))
    {
        for (const YktTransaction* t : m_stored) {
            m_ids.insert(t->getId());
            m_nextId = std::max(m_nextId, t->getId() + 1);
        }
    }
    std::string loadClientId() override { return "cid"; }
    void saveClientId(const std::string&) override {}
    void saveTransaction(YktTracker*, YktTransaction* transaction) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        transaction->setId(m_nextId++);
        m_ids.insert(transaction->getId());
    }
    void removeTransaction(YktTransaction* transaction) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ids.erase(transaction->getId());
    }
    void removeTransactions(std::list<YktTransaction*>* transactions) override
    {
        for (YktTransaction* transaction : *transactions)
            removeTransaction(transaction);
    }
    std::list<YktTransaction*> loadTransactions() override { return std::exchange(m_stored, {}); }

    std::set<int> ids() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ids;
    }

private:
    std::list<YktTransaction*> m_stored;
    mutable std::mutex m_mutex;
    std::set<int> m_ids;
    int m_nextId = 1;
};

class RecordingUploader : public YktUploader
{
public:
    bool init() override { return true; }
    bool send(const std::string&, const std::string&, void* tracker, void* transaction) override
    {
        auto* t = static_cast<YktTransaction*>(transaction);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_names.push_back(t->getEvent()->getEventName());
        }
        YktTracker::sendRequestCallback(true, static_cast<YktTrackerPrivate*>(tracker), t);
        return true;
    }
    std::string errorString() override { return {}; }

    std::vector<std::string> names() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
};

// Holds the saves of a FailingStorage until opened, and counts them; it outlives the
// store, which the tracker deletes.
class SaveGate
{
public:
    void pass()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_saves;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_open; });
    }
    void waitForFirstSave()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [this] { return m_saves > 0; });
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int saves() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_saves;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_saves = 0;
};

// A store that fails every save (a locked or full database), once the gate lets it.
class FailingStorage : public YktStorage
{
public:
    explicit FailingStorage(SaveGate& gate) : m_gate(gate) {}
    std::string loadClientId() override { return "cid"; }
    void saveClientId(const std::string&) override {}
    void saveTransaction(YktTracker*, YktTransaction*) override { m_gate.pass(); }
    void removeTransaction(YktTransaction*) override {}
    void removeTransactions(std::list<YktTransaction*>*) override {}
    std::list<YktTransaction*> loadTransactions() override { return {}; }

private:
    SaveGate& m_gate;
};

YktTransaction* storedTransaction(int id, const std::string& name, long ageSeconds)
{
    auto* t = new YktTransaction(new YktEvent(name, YktTracker::ServiceEngine),
                                 boost::posix_time::second_clock::local_time() -
                                     boost::posix_time::seconds(ageSeconds));
    t->setId(id);
    t->setApiVersion("2");
    t->setState(YktTransaction::StatePending);
    return t;
}

TEST(YktTrackerQueueTest, pastTenThousandEventsTheOldestAreDropped)
{
    auto* storage = new MemoryStorage;
    auto* uploader = new RecordingUploader;
    YktTracker tracker(storage, uploader);
    for (int i = 0; i < 10005; ++i)
        tracker.sendEvent(YktTracker::ServiceEngine, ("e" + std::to_string(i)).c_str());
    // The bound counts the events still on their way to the store: the oldest five are
    // dropped whether they were stored or not.
    ASSERT_TRUE(TrackingDb::waitStored(tracker, std::chrono::seconds(30)));
    EXPECT_TRUE(waitFor([&] { return storage->ids().size() == 10000; }));

    tracker.dispatch();
    ASSERT_TRUE(waitFor([&] { return uploader->names().size() == 10000; }, std::chrono::seconds(30)));
    EXPECT_EQ(uploader->names().front(), "e5");
    EXPECT_EQ(uploader->names().back(), "e10004");
    EXPECT_TRUE(waitFor([&] { return storage->ids().empty(); }));
}

TEST(YktTrackerQueueTest, eventsOlderThanThirtyDaysAreDropped)
{
    const long day = 24 * 3600;
    auto* storage = new MemoryStorage({storedTransaction(1, "ancient", 31 * day),
                                       storedTransaction(2, "recent", 29 * day)});
    auto* uploader = new RecordingUploader;
    YktTracker tracker(storage, uploader);
    EXPECT_EQ(storage->ids(), std::set<int>{2});
    tracker.dispatch();
    ASSERT_TRUE(waitFor([&] { return !uploader->names().empty(); }));
    EXPECT_EQ(uploader->names(), std::vector<std::string>{"recent"});
}
// Stopping never waits for a store per queued event: once one fails, what is left of the
// handed-over events goes (each would wait out the database's busy time-out).
TEST(YktTrackerQueueTest, destructionGivesUpStoringAfterAFailedStore)
{
    SaveGate gate;
    auto tracker = std::make_unique<YktTracker>(new FailingStorage(gate), new RecordingUploader);
    YktTrackerPrivate* d = tracker->d_func();
    for (int i = 0; i < 100; ++i)
        tracker->sendEvent(YktTracker::ServiceEngine, "e");
    gate.waitForFirstSave();   // the I/O thread holds the first one
    std::thread destroyer([&] { tracker.reset(); });
    // The private part lives until the I/O thread, held in the save, has ended.
    const bool stopping = waitFor([&] { return d->stopping.load(); });
    gate.open();
    destroyer.join();
    ASSERT_TRUE(stopping);
    // The I/O thread's one, then one more by the destruction.
    EXPECT_EQ(gate.saves(), 2);
}
} // namespace

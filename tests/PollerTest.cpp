// The event loop: timers, posted tasks across threads, exit, connects and listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "Exception.h"
#include "LoopCloseWatch.h"
#include "Sanitizers.h"
#include "clients/portchecker/TinyDnsServer.h"
#include "netcore/LoopThread.h"
#include "netcore/NetTestKit.h"

using namespace nettest;
using looptest::FunctionTask;
using looptest::LoopThread;

namespace
{
// Keeps a loop waiting in the kernel (nothing else would wake it) until exit().
void idle(int, short, void*)
{
}
const timeval Hour {3600, 0};

struct Fired
{
    std::vector<int>* order;
    int id;
};

void recordFired(int, short, void* arg)
{
    auto* fired = static_cast<Fired*>(arg);
    fired->order->push_back(fired->id);
}

class CountingTask : public Poller::Task
{
public:
    CountingTask(std::atomic<int>& runs, std::atomic<int>& deleted) : m_runs(runs), m_deleted(deleted) {}
    ~CountingTask() override { ++m_deleted; }
    void run() override { ++m_runs; }

private:
    std::atomic<int>& m_runs;
    std::atomic<int>& m_deleted;
};

} // namespace

TEST(PollerTest, singleShotsFireInTheOrderOfTheirDelays)
{
    Poller poller;
    std::vector<int> order;
    Fired a {&order, 30}, b {&order, 10}, c {&order, 20};
    event* ea = nullptr;
    event* eb = nullptr;
    event* ec = nullptr;
    // Added in one turn of the loop, all three count from the same moment: a pause of
    // the test between two adds cannot change their order.
    poller.post(new FunctionTask([&] {
        ea = poller.addSingleShot(timeval {0, 30000}, recordFired, &a);
        eb = poller.addSingleShot(timeval {0, 10000}, recordFired, &b);
        ec = poller.addSingleShot(timeval {0, 20000}, recordFired, &c);
    }));
    EXPECT_EQ(poller.run(), 1);   // no events left
    ASSERT_TRUE(ea && eb && ec);
    EXPECT_EQ(order, (std::vector<int> {10, 20, 30}));
    for (event* e : {ea, eb, ec})
        poller.removeTimer(e);
}

TEST(PollerTest, persistentTimerFiresUntilRemoved)
{
    Poller poller;
    struct State
    {
        Poller* poller;
        event* timer;
        int count;
    } state {&poller, nullptr, 0};
    state.timer = poller.addTimer(timeval {0, 1000}, [](int, short, void* arg) {
        auto* s = static_cast<State*>(arg);
        if (++s->count == 3) {
            s->poller->removeTimer(s->timer);   // from inside its own callback
            s->timer = nullptr;
        }
    }, &state);
    ASSERT_NE(state.timer, nullptr);
    EXPECT_EQ(poller.run(), 1);
    EXPECT_EQ(state.count, 3);
}

TEST(PollerTest, timerRunsBeforeASocketEventDueInTheSamePass)
{
    Poller poller;
    ASSERT_TRUE(poller.initPriorities(5));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    std::vector<int> order;
    Fired socketFired {&order, 2}, timerFired {&order, 1};
    // A socket event at the library's default priority, as connections have.
    event* readable = event_new(poller.base(), fds[0], EV_READ, recordFired, &socketFired);
    event_add(readable, nullptr);
    event* timer = poller.addSingleShot(timeval {0, 0}, recordFired, &timerFired);
    EXPECT_EQ(poller.run(), 1);
    EXPECT_EQ(order, (std::vector<int> {1, 2}));
    poller.removeTimer(timer);
    event_free(readable);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PollerTest, throwingTimerCallbackDoesNotEndTheLoop)
{
    Poller poller;
    std::vector<int> order;
    Fired after {&order, 2};
    event* bad = poller.addSingleShot(timeval {0, 0}, [](int, short, void*) { throw std::runtime_error("x"); }, nullptr);
    event* good = poller.addSingleShot(timeval {0, 5000}, recordFired, &after);
    EXPECT_EQ(poller.run(), 1);
    EXPECT_EQ(order, (std::vector<int> {2}));
    poller.removeTimer(bad);
    poller.removeTimer(good);
}

TEST(PollerTest, exitBeforeRunEndsTheNextRunAfterItsFirstPass)
{
    Poller poller;
    event* timer = poller.addTimer(Hour, idle, nullptr);
    poller.exit();
    EXPECT_EQ(poller.run(), 0);
    // The same loop can run again.
    const timeval delay {0, 1000};
    poller.exit(&delay);
    EXPECT_EQ(poller.run(), 0);
    poller.removeTimer(timer);
}

TEST(PollerTest, postFromAnotherThreadWakesAWaitingLoop)
{
    LoopThread loop;
    std::atomic<int> runs {0}, deleted {0};
    std::thread poster([&] { loop.poller.post(new CountingTask(runs, deleted)); });
    poster.join();
    ASSERT_TRUE(waitFor([&] { return runs == 1 && deleted == 1; }));
}

TEST(PollerTest, tasksFromSeveralThreadsRunOnceEachInPostingOrderOnTheLoopThread)
{
    LoopThread loop;
    constexpr int Threads = 4, PerThread = 500;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(Threads);
    std::atomic<int> wrongThread {0};
    const std::thread::id loopId = loop.id;

    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                loop.poller.post(new FunctionTask([&, t, i] {
                    if (std::this_thread::get_id() != loopId || !loop.poller.inLoopThread())
                        ++wrongThread;
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[t].push_back(i);
                }));
            }
        });
    }
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : seen)
            if (s.size() != PerThread)
                return false;
        return true;
    }));
    EXPECT_EQ(wrongThread, 0);
    for (const auto& s : seen) {
        for (int i = 0; i < PerThread; ++i)
            ASSERT_EQ(s[i], i);
    }
}

TEST(PollerTest, keptTaskSurvivesAndCanBePostedAgain)
{
    Poller poller;
    std::atomic<int> runs {0}, deleted {0};
    auto* kept = new CountingTask(runs, deleted);
    kept->keep = true;
    poller.post(kept);
    poller.post(new CountingTask(runs, deleted));
    EXPECT_EQ(poller.run(), 1);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(deleted, 1);   // only the one without keep

    poller.post(kept);
    poller.run();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(deleted, 1);
    delete kept;
}

TEST(PollerTest, tasksLeftUnrunAreDeletedWithTheLoop)
{
    std::atomic<int> runs {0}, deleted {0};
    {
        Poller poller;
        poller.post(new CountingTask(runs, deleted));
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(deleted, 1);
}

TEST(PollerTest, exitFromAnotherThreadEndsARunningLoop)
{
    Poller poller;
    event* timer = poller.addTimer(Hour, idle, nullptr);
    std::atomic<bool> ended {false};
    std::thread loop([&] {
        poller.run();
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return !poller.inLoopThread(); }));
    poller.exit();
    ASSERT_TRUE(waitFor([&] { return ended.load(); }));
    loop.join();
    EXPECT_TRUE(poller.inLoopThread());   // nobody runs it now
    poller.removeTimer(timer);
}

TEST(PollerTest, timesComeFromTheWallClock)
{
    const timeval before = Poller::getTime();
    Poller poller;
    const timeval start = poller.getStartTime();
    EXPECT_GE(start.tv_sec, before.tv_sec);
    const timeval now = poller.now();
    EXPECT_GE(now.tv_sec, start.tv_sec);
    EXPECT_LE(now.tv_sec, Poller::getTime().tv_sec);
}

TEST(PollerTest, connectReportsConnectedRefusedAndUnknownNames)
{
    TinyDnsServer dns;   // knows no name
    Poller poller;
    poller.setNameServer("127.0.0.1:" + std::to_string(dns.port()));
    TestClient server("Server"), client("Client");
    server.setPoller(&poller);
    client.setPoller(&poller);
    evconnlistener* listener = poller.listenTCP(Loopback, 0, &server);
    ASSERT_NE(listener, nullptr);
    const uint16_t port = listenerPort(listener);

    ASSERT_TRUE(client.connect("localhost", port));
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.last && server.last; }));
    EXPECT_EQ(client.records.back()->connected, 1);
    EXPECT_EQ(client.last->getRemoteAddress(), IpAddress(Loopback, port));
    EXPECT_EQ(client.pendingConnectCount(), 0u);

    // A port nobody listens on: refused.
    poller.freeListener(listener);
    EXPECT_TRUE(server.listeners().empty());
    ASSERT_TRUE(client.connect("127.0.0.1", port, "127.0.0.1"));
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.connectErrors == 1; }));
    EXPECT_EQ(client.connectTimeouts, 0);

    // A name is looked up first: one that does not resolve is a connect error.
    ASSERT_TRUE(client.connect("no-such-host.invalid", port));
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.connectErrors == 2; }));
    EXPECT_EQ(dns.queries(), std::vector<std::string> {"no-such-host.invalid"});
    EXPECT_FALSE(client.connect("127.0.0.1", port, "300.1.1.1"));   // bad bind address
    EXPECT_EQ(client.pendingConnectCount(), 0u);
    client.closeAll();
    server.closeAll();
}

TEST(PollerTest, connectByNameWaitingForDnsDoesNotHoldTheLoop)
{
    TinyDnsServer dns;
    dns.set("quiet.test", {TinyDnsServer::Kind::Silent, "", 0});
    Poller poller;
    poller.setNameServer("127.0.0.1:" + std::to_string(dns.port()));
    TestClient client;
    client.setPoller(&poller);
    ASSERT_TRUE(client.connect("quiet.test", 1));
    ASSERT_TRUE(pumpUntil(poller, [&] { return !dns.queries().empty(); }));
    const int fdsWaiting = openFdCount();
    bool ran = false;
    poller.post(new FunctionTask([&] { ran = true; }));
    ASSERT_TRUE(pumpUntil(poller, [&] { return ran; }));
    EXPECT_EQ(client.pendingConnectCount(), 1u);
    EXPECT_EQ(client.connectErrors + client.connectTimeouts, 0);
    // Giving up the connection cancels its look-up: no callback, no socket left.
    client.closeAll();
    EXPECT_EQ(client.pendingConnectCount(), 0u);
    EXPECT_EQ(openFdCount(), fdsWaiting - 1);   // the connection's socket; the resolver's stays
    for (int i = 0; i < 20; ++i)
        pump(poller);
    EXPECT_EQ(client.connectErrors + client.connectTimeouts, 0);
}

// The system resolver's name server sockets wait on the loop from the start; freeing
// the loop takes each off it before closing it, so the deletion never lands on a
// descriptor number another thread has just been given.
TEST(PollerTest, resolverSocketsLeaveTheLoopBeforeTheyClose)
{
    LoopCloseWatch watch;
    {
        Poller poller;
        TestClient client;
        client.setPoller(&poller);
        ASSERT_TRUE(client.connect("localhost", 1));   // a name: the resolver is made
        ASSERT_TRUE(pumpUntil(poller, [&] { return client.connectErrors == 1; }));
    }
    EXPECT_EQ(watch.closedBeforeRemoved(), std::vector<std::string> {});
}

TEST(PollerTest, connectionThatNeverCompletesTimesOutAndIsFreed)
{
    // A listener with backlog 0 holds one connection; it never accepts, so the next
    // SYN goes unanswered.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    const uint16_t port = localPort(full);
    Peer filler(port);

    const int fdsBefore = openFdCount();
    {
        Poller poller;
        poller.setConnectTimeout(timeval {0, 200000});
        TestClient client;
        client.setPoller(&poller);
        ASSERT_TRUE(client.connect("127.0.0.1", port));
        ASSERT_TRUE(pumpUntil(poller, [&] { return client.connectTimeouts + client.connectErrors > 0; }));
        EXPECT_EQ(client.connectTimeouts, 1);
        EXPECT_EQ(client.records.size(), 0u);
        EXPECT_EQ(client.pendingConnectCount(), 0u);
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
    ::close(full);
}

TEST(PollerTest, refusedConnectionObjectLeavesNoSocketOpen)
{
    Poller poller;
    TestClient server;
    server.setPoller(&poller);
    server.refuse = true;
    evconnlistener* listener = poller.listenTCP(Loopback, 0, &server);
    ASSERT_NE(listener, nullptr);
    const int fdsBefore = openFdCount();
    {
        Peer peer(listenerPort(listener));
        // The server side is closed at once: the peer sees the end of the stream.
        ASSERT_TRUE(pumpUntil(poller, [&] { return !peer.drain(); }));
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_EQ(server.connectionCount(), 0u);
    server.closeAll();
}

TEST(PollerTest, listenerOutOfDescriptorsPausesAndThenAcceptsAgain)
{
#if QUARN_ADDRESS_SANITIZER
    // UBSan's type checks probe memory through a pipe, which fails without descriptors.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
    Poller poller;
    TestClient server;
    server.setPoller(&poller);
    evconnlistener* listener = poller.listenTCP(Loopback, 0, &server);
    ASSERT_NE(listener, nullptr);

    Peer peer(listenerPort(listener));
    // Use up every descriptor the limit leaves, so accept() fails with EMFILE.
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openFdCount() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(0)) >= 0;)
        hogs.push_back(fd);
    for (int i = 0; i < 50; ++i)
        pump(poller);
    EXPECT_EQ(server.records.size(), 0u);

    for (int fd : hogs)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // The loop went on; after its pause the listener takes the waiting connection.
    ASSERT_TRUE(pumpUntil(poller, [&] { return server.records.size() == 1; }));
    server.closeAll();
}

// Without room for a new loop's descriptors the library would end the whole process (its
// signal pipe) or leave a base without its wake-up: the constructor throws instead, and
// the next loop works once descriptors are back.
TEST(PollerTest, loopWithoutFreeDescriptorsFailsAloneNotTheProcess)
{
#if QUARN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // 0: not even epoll's; 2: epoll's, not the signal pipe's; 3: not the wake-up's.
    for (const int left : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE("free descriptors: " + std::to_string(left));
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(openFdCount() + 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> hogs;
        for (int fd; (fd = ::dup(0)) >= 0;)
            hogs.push_back(fd);
        ASSERT_GE(hogs.size(), static_cast<size_t>(left));
        for (int i = 0; i < left; ++i) {
            ::close(hogs.back());
            hogs.pop_back();
        }
        bool thrown = false;
        try {
            Poller refused;
        } catch (const Exception& e) {
            thrown = true;
            EXPECT_NE(e.getError().find("Too many open files"), std::string::npos) << e.getError();
        }
        for (int fd : hogs)
            ::close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(thrown);
    }
    Poller poller;
    std::vector<int> order;
    Fired fired {&order, 1};
    event* shot = poller.addSingleShot(timeval {0, 0}, recordFired, &fired);
    ASSERT_NE(shot, nullptr);
    poller.run();
    EXPECT_EQ(order, std::vector<int> {1});
    poller.removeTimer(shot);
}

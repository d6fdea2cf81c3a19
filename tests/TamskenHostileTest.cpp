// The whole engine against a hub and a peer that send what an attacker would: floods,
// garbage, a line without end, connect requests to a silent address, forced moves in a
// loop; requests it never reads, many connections. The local API must keep answering
// and memory must stay bounded.
#include "TamskenFacade.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "EngineSteps.h"
#include "File.h"
#include "LoopbackSocket.h"
#include "OpenFds.h"
#include "Path.h"
#include "ProcessMemory.h"
#include "Sandbox.h"
#include "Sanitizers.h"
#include "Settings.h"
#include "TTHValue.h"
#include "WaitFor.h"
#include "clients/hub/AnswerBudget.h"

using namespace std::chrono_literals;

namespace
{
// Blocking send of all the bytes; false once the other side is gone.
bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Bytes that arrive within the wait, appended; false when the socket closed or failed.
bool readSome(int fd, std::string& into, int waitMs)
{
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into.append(buffer, size_t(n));
    return true;
}

// Seconds one request took on a new connection, and its status; -1 without a whole
// answer in 10 s (an engine starved by the flood, not a machine's load, takes that long).
double ask(uint16_t port, const std::string& target, int& status)
{
    status = 0;
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    std::string answer;
    bool whole = false;
    if (sendAll(fd, "GET " + target + " HTTP/1.1\r\n\r\n")) {
        while (!whole && std::chrono::steady_clock::now() - start < 10s) {
            if (!readSome(fd, answer, 50))
                break;
            const size_t headEnd = answer.find("\r\n\r\n");
            const size_t length = answer.find("Content-Length: ");
            if (headEnd != std::string::npos && length != std::string::npos)
                whole = answer.size() >= headEnd + 4 + std::stoul(answer.substr(length + 16));
        }
    }
    ::close(fd);
    if (!whole || answer.size() < 12)
        return -1;
    status = std::stoi(answer.substr(9, 3));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double askStatus(uint16_t port, const std::string& token)
{
    int status = 0;
    const double seconds = ask(port, "/status?auth_token=" + token, status);
    return status == 200 ? seconds : -1;
}

// What the hub floods with, besides its own address and a listener that never accepts.
struct Flood
{
    uint16_t silentPort = 0;
    uint16_t hubPort = 0;
    // Searches for this TTH name the victim's UDP port as the active searcher.
    std::string tth;
    uint16_t victimPort = 0;
};

// The hub's side of one session: what a hostile hub sends after the lock.
void floodSession(int fd, const Flood& flood, int session)
{
    std::string text = "$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=hostile|$HubName hostile|$Hello hostile_user|";
    if (session > 0) {
        if (session == 1) {
            for (int i = 0; i < 20000; ++i)
                text += "$Search 127.0.0.1:" + std::to_string(flood.victimPort) + " F?T?0?9?TTH:" + flood.tth + "|";
        }
        // Sent elsewhere, which is here again.
        sendAll(fd, text + "$ForceMove 127.0.0.1:" + std::to_string(flood.hubPort) + "|");
        return;
    }
    for (int i = 0; i < 1000000; ++i) {
        text += "$MyINFO $ALL u" + std::to_string(i) + " <x V:1,M:A,H:1/0/0,S:3>$ $100\x01$$" + std::to_string(i) + "$|";
        if (text.size() > 65536) {
            if (!sendAll(fd, text))
                return;
            text.clear();
        }
    }
    std::mt19937 random(7);
    std::string garbage(1 << 20, '\0');
    for (char& c : garbage)
        c = char(random());
    text += garbage + "|";
    for (int i = 0; i < 20000; ++i)
        text += "$ConnectToMe hostile_user 127.0.0.1:" + std::to_string(flood.silentPort) + "|";
    if (!sendAll(fd, text))
        return;
    // 100 MiB without a "|": the engine drops the session long before.
    const std::string endless(1 << 20, 'x');
    for (int i = 0; i < 100 && sendAll(fd, endless); ++i) {
    }
}

class HostileHub
{
public:
    explicit HostileHub(const std::string& tth) : m_listener(listenLoopback(0)), m_silent(listenLoopback(0))
    {
        m_victim = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // The kernel stamps each answer as it arrives: this thread reads them late.
        const int on = 1;
        ::setsockopt(m_victim, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
        const sockaddr_in address = loopback(0);
        ::bind(m_victim, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        m_flood.silentPort = localPort(m_silent);
        m_flood.hubPort = localPort(m_listener);
        m_flood.tth = tth;
        m_flood.victimPort = localPort(m_victim);
        m_thread = std::thread([this] { run(); });
    }
    ~HostileHub()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
        ::close(m_silent);
        ::close(m_victim);
    }
    uint16_t port() const { return localPort(m_listener); }
    int sessions() const { return m_sessions; }
    // Datagrams the address named in the searches received.
    int datagrams() const { return m_datagrams; }
    // The clock seconds from the first datagram's arrival to the last's, both counted.
    int64_t datagramSeconds() const { return m_datagrams ? m_lastSecond - m_firstSecond + 1 : 0; }

private:
    void countDatagrams()
    {
        char buffer[4096];
        char control[CMSG_SPACE(sizeof(timeval))];
        while (true) {
            iovec data {buffer, sizeof buffer};
            msghdr message {};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(m_victim, &message, 0) < 0)
                return;
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp {};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                if (m_datagrams == 0)
                    m_firstSecond = stamp.tv_sec;
                m_lastSecond = stamp.tv_sec;
            }
            ++m_datagrams;
        }
    }
    void run()
    {
        while (!m_stop) {
            countDatagrams();
            pollfd p {m_listener, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            floodSession(fd, m_flood, m_sessions);
            ++m_sessions;
            // Hold the session until the engine leaves it (or the test ends).
            std::string ignored;
            while (!m_stop && readSome(fd, ignored, 5)) {
                ignored.clear();
                countDatagrams();
            }
            ::close(fd);
        }
    }

    int m_listener;
    int m_silent;   // listens, never accepts
    int m_victim;   // a UDP port the searches name
    Flood m_flood;
    std::atomic<int> m_datagrams {0};
    std::atomic<int64_t> m_firstSecond {0};
    std::atomic<int64_t> m_lastSecond {0};
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_sessions {0};
    std::thread m_thread;
};
} // namespace

TEST(TamskenHostileTest, hostileHubAndPeersLeaveTheApiAnsweringAndMemoryBounded)
{
    // A shared file that the hub's searches find.
    Sandbox box;
    const std::string film = box.writeFile("share/film.avi", std::string(5000, 'f'));
    const TTHValue filmTTH = calculateTTH(Path(film, Path::File));
    HostileHub hub(filmTTH.toBase32());
    const uint16_t peerPort = freeLoopbackPort();
    initDataPaths();
    Settings* settings = Settings::getInstance();
    settings->set(Settings::StrSetting::HubHost, "127.0.0.1");
    settings->set(Settings::IntSetting::HubPort, hub.port());
    settings->set(Settings::StrSetting::Nick, "hostile_user");
    settings->set(Settings::StrSetting::BindAddress, "127.0.0.1");
    settings->set(Settings::StrSetting::ConnectionMode, "active");
    settings->set(Settings::StrSetting::ExternalIp, "127.0.0.1");
    settings->set(Settings::IntSetting::TCPPort, peerPort);
    File::ensureDirectory(dataPath);
    ASSERT_TRUE(settings->save(dataPath + "conf.xml"));

    // What the engine logs goes to a file while strangers talk to it.
    const std::string logPath = box.path() + "/engine.log";
    std::fflush(stdout);
    const int savedStdout = dup(1);
    const int logFile = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(logFile, 0);
    dup2(logFile, 1);
    ::close(logFile);

    TamskenFacade facade(0, nullptr);
    std::thread engine([&] { startAndRunEngine(facade); });
    // Every way out of the test, a failed check's early return too, stops the engine and
    // gives the output back, so that the failure can be read.
    bool ended = false;
    const auto endEngine = [&] {
        if (ended)
            return;
        ended = true;
        facade.stop();
        engine.join();
        std::fflush(stdout);
        dup2(savedStdout, 1);
        ::close(savedStdout);
        // A check that failed meanwhile wrote its message into the engine's log.
        if (::testing::Test::HasFailure()) {
            const std::string log = box.readFile("engine.log");
            std::printf("The engine's log ends:\n%s\n", log.substr(log.size() - std::min<size_t>(log.size(), 4096)).c_str());
        }
    };
    struct AtExit
    {
        std::function<void()> run;
        ~AtExit() { run(); }
    } atExit {endEngine};
    ASSERT_TRUE(waitFor([&] { return facade.isRunning(); }, 120s));
    const uint16_t api = facade.getHttpPort();
    const std::string token = facade.getAuthToken();
    const size_t rssBefore = rssKiB();
    int added = 0;
    ask(api, "/share/add?name=films&path=" + film + "&tth=" + filmTTH.toBase32() + "&auth_token=" + token, added);
    ASSERT_EQ(added, 200);

    std::vector<double> latencies;
    int failures = 0;
    int mostDescriptors = 0;
    const auto probe = [&] {
        mostDescriptors = std::max(mostDescriptors, openFdCount());
        const double seconds = askStatus(api, token);
        if (seconds < 0)
            ++failures;
        else
            latencies.push_back(seconds);
    };

    // The hub: a flood, a line without end, then forced moves back to itself. Its 50 MB
    // take a sanitizer build on a loaded machine over a minute; only a hang takes 200 s.
    // (Failures are checked once the output is the test's own again.)
    const bool hubDone = waitFor([&] {
        probe();
        return hub.sessions() >= 3;
    }, 200s);
    // Connects in flight and peer connections are capped (32 and 256), whatever the hub asks.
    const int hubPhaseDescriptors = mostDescriptors;

    // Peers: more connections than the cap, garbage, requests that are never read.
    std::vector<std::unique_ptr<LoopbackPeer>> crowd;
    for (int i = 0; i < 300; ++i) {
        try {
            crowd.push_back(std::make_unique<LoopbackPeer>(peerPort));
        } catch (const std::exception&) {
            break;   // the listener's queue is full: that is the point
        }
    }
    const size_t crowdSize = crowd.size();
    std::mt19937 random(11);
    std::string garbage(256 * 1024, '\0');
    for (char& c : garbage)
        c = char(random());
    std::string asks = "$MyNick bad|$Lock x Pk=y|$Direction Download 1|$Key k|"
                       "$ADCGET file TTH/" + std::string(38, 'B') + "Q -5 -99999999999999999999|"
                       "$ADCGET file TTH/" + std::string(38, 'C') + "Q 0 9223372036854775807|";
    for (int i = 0; i < 2000; ++i)
        asks += "$ADCGET file files.xml.bz2 0 -1|";
    for (size_t i = 0; i < crowd.size(); ++i) {
        if (i % 2 == 0)
            crowd[i]->send(garbage);
        else
            crowd[i]->send(asks);
        if (i % 20 == 0)
            probe();
    }
    for (int i = 0; i < 50; ++i) {
        probe();
        std::this_thread::sleep_for(10ms);   // spacing between probes, not a wait for an event
    }

    const size_t rssAfter = rssKiB();
    const bool running = facade.isRunning();
    crowd.clear();
    endEngine();
    const int64_t logSize = File::getSizeOf(logPath);

    EXPECT_TRUE(hubDone) << hub.sessions() << " hub sessions";
    EXPECT_GT(crowdSize, 0u);
    EXPECT_TRUE(running);
    EXPECT_EQ(failures, 0);
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::printf("/status answered %zu times: median %.1f ms, slowest %.1f ms; RSS %zu -> %zu KiB; "
                "at most %d descriptors during the hub's flood; %lld bytes of log; %d answers to the searches "
                "within %lld s\n",
                latencies.size(), median * 1000, latencies.back() * 1000, rssBefore, rssAfter, hubPhaseDescriptors,
                static_cast<long long>(logSize), hub.datagrams(), static_cast<long long>(hub.datagramSeconds()));
    // The flood was 50 MB of user lines, 100 MiB of one line and 2000 file-list requests
    // per peer: none of it may stay.
#if !QUARN_ADDRESS_SANITIZER
    // (The address sanitizer keeps freed memory in quarantine: its RSS says nothing.)
    EXPECT_LT(rssAfter, rssBefore + 150 * 1024);
#endif
    EXPECT_LT(hubPhaseDescriptors, 1000);
    // 20,000 searches naming one address: at most one searcher's answers a second for as
    // long as they came (the loop's cached second may lag the arrival's on a busy turn).
    EXPECT_LE(hub.datagrams(), int64_t(AnswerBudget::PerSearcher) * (hub.datagramSeconds() + 2));
    // A stranger's commands are quoted short and their lines throttled.
    EXPECT_LT(logSize, 10 * 1024 * 1024);
    std::remove((dataPath + "conf.xml").c_str());
    Settings::destroyInstance();
}

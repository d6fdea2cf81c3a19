#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A small NMDC hub for tests, on 127.0.0.1 and a port of the system's choice, run by
// its own thread with plain sockets. It sends "$Lock <lock> Pk=<pk>|" to every new
// connection, takes any $Key, answers $ValidateNick with $Hello (or $ValidateDenide for
// a refused nick, $GetPass for a registered one, which it lets in no further), then
// sends $HubName, $NickList, $OpList and the known $MyINFOs, and
// announces the join to the others with $Hello. It relays $MyINFO, chat and $Search to
// everyone, $ConnectToMe, $RevConnectToMe and $To: to their target, and passive $SR to
// its target with the target nick stripped. Every byte each connection sent is recorded
// for the test to inspect. Its thread never waits for a reader: what a socket cannot
// take yet waits in the hub, so a test may write megabytes to the session whose loop it
// runs itself.
//
// It keeps the rules of the widely used real hubs that a lax hub would hide:
// "$UserIP <nick> <ip>" goes only to a user who announced UserIP2 in $Supports, once his
// first $MyINFO came; a user without $MyINFO some time after login is dropped; searches
// reach only users who share more than 0 bytes; relayed $MyINFOs lose their tag.
class TestHub
{
public:
    struct Options
    {
        std::string lock = "EXTENDEDPROTOCOL_testhub";
        std::string pk = "testhub";
        std::string hubName = "Test hub";
        std::string userIp = "127.0.0.1";
        std::set<std::string> refusedNicks;
        // Every nick is refused, as a hub's nick rule may do.
        bool refuseEveryNick = false;
        std::set<std::string> registeredNicks;
        // The kernel's send buffer of each connection in bytes (0: its default); a small
        // one shows what happens when a reader is slow.
        int sendBuffer = 0;
        // Real hubs wait 60 s; tests that show the drop shorten it.
        int myINFODeadlineMs = 60000;
        // Hubs relay a user's $MyINFO to him as well once they have added him; false: to
        // the others only.
        bool echoMyINFO = true;
        // Most hubs send the user list ($NickList and every $MyINFO) at login; false: only
        // when asked ($GetNickList), as the classic protocol has it.
        bool listAtLogin = true;
    };

    TestHub();
    explicit TestHub(Options options);
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    uint16_t port() const { return m_port; }

    // Connections accepted so far (closed ones included), in order of arrival.
    size_t connectionCount() const;
    // What connection `index` sent, byte for byte.
    std::string received(size_t index) const;
    // What the hub wrote to connection `index`.
    std::string delivered(size_t index) const;
    // The raw $Key argument connection `index` sent (empty before it came).
    std::string keyOf(size_t index) const;
    // Nicks that are logged in now.
    std::set<std::string> nicks() const;
    bool isOnline(const std::string& nick) const;
    // The connection index of a logged-in nick, or -1.
    int indexOf(const std::string& nick) const;
    // Each connection: open or closed, the nick it is logged in as, the start of what it
    // sent and of what it got; for a failed test's message.
    std::string describe() const;
    // How many commands starting with `prefix` connection `index` sent.
    size_t countSent(size_t index, const std::string& prefix) const;
    // Those commands, in order, without their '|'.
    std::vector<std::string> commandsSent(size_t index, const std::string& prefix) const;

    // Writes raw bytes to a logged-in user / to connection `index`.
    bool sendTo(const std::string& nick, const std::string& bytes);
    bool sendRaw(size_t index, const std::string& bytes);
    // Closes connection `index` (after what was sent to it).
    void closeConnection(size_t index);

private:
    struct Client
    {
        int fd = -1;
        std::string input;
        std::string received;
        std::string delivered;
        // Written by the hub, not yet taken by the socket, from `pendingFrom` on.
        std::string pending;
        size_t pendingFrom = 0;
        // Shut down once `pending` is out.
        bool closeWhenSent = false;
        std::string nick;
        std::string key;
        bool loggedIn = false;
        bool userIP2 = false;
        bool sentMyINFO = false;
        int64_t shareSize = 0;
        std::chrono::steady_clock::time_point loginTime;
        std::vector<std::string> commands;
    };

    void run();
    void acceptOne();
    void readFrom(size_t index);
    void handle(size_t index, const std::string& command);
    void login(size_t index, const std::string& nick);
    void drop(size_t index);
    void onMyINFO(size_t index, const std::string& command);
    // Drops the users whose $MyINFO is overdue; the poll time-out until the next is due.
    int dropSilentUsers();
    // Locked helpers.
    void write(size_t index, const std::string& bytes);
    // As much of the pending output as the socket takes now.
    void flush(size_t index);
    void toAll(const std::string& bytes, int except = -1);
    int findNick(const std::string& nick) const;
    std::string nickList() const;

    Options m_options;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_quit {false};
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Client> m_clients;
    std::map<std::string, std::string> m_myINFOs;
    std::thread m_thread;
};

/*
 * Plays a hub of the $-command protocol on a free loopback port, with one thread that polls a wake
 * pipe, the listener and each open client. Each accepted client is sent a $Lock at once; its
 * '|'-ended commands are logged and answered in handle(), which validates nicks, logs users in,
 * keeps each user's last MyINFO and routes chat, searches, connect requests and results. write()
 * queues output and sends what the socket takes, leaving the rest to the hub thread on POLLOUT.
 * One mutex guards the clients so tests can query them or inject bytes from their own thread;
 * clients are only closed, never removed, so an index stays valid for the hub's life.
 */
#include "TestHub.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackSocket.h"

TestHub::TestHub() : TestHub(Options {}) {}

TestHub::TestHub(Options options) : m_options(std::move(options))
{
    // The pipe wakes poll() for the quit and for output queued from another thread; it is
    // non-blocking so draining it never waits.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("TestHub: pipe");
    m_listener = listenLoopback(0);
    if (m_listener < 0)
        throw std::runtime_error(std::string("TestHub: bind: ") + strerror(errno));
    m_port = localPort(m_listener);
    m_thread = std::thread([this] { run(); });
}

TestHub::~TestHub()
{
    m_quit = true;
    // The byte breaks the hub thread out of poll(), where it sees m_quit and returns, so the join
    // can finish.
    const char quit = 'q';
    (void)!::write(m_wake[1], &quit, 1);
    m_thread.join();
    for (Client& client : m_clients)
        if (client.fd >= 0)
            ::close(client.fd);
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void TestHub::run()
{
    for (;;) {
        // The list is rebuilt each turn so clients accepted or dropped last turn take part; owners
        // maps pollfd slot k (from 2) to its client index.
        std::vector<pollfd> fds {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        std::vector<size_t> owners;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_clients.size(); ++i) {
                if (m_clients[i].fd >= 0) {
                    const bool pending = m_clients[i].pendingFrom < m_clients[i].pending.size();
                    // POLLOUT is asked only while output is queued; otherwise poll would return at
                    // once on any writable socket.
                    fds.push_back({m_clients[i].fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
                    owners.push_back(i);
                }
            }
        }
        int timeout;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Drops users past the MyINFO deadline and returns how long poll may wait for the next
            // one, -1 (no limit) when nobody is waiting.
            timeout = dropSilentUsers();
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents) {
            // A wake: the quit, or output written by another thread that the socket could
            // not take at once.
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
            if (m_quit)
                return;
        }
        if (fds[1].revents & POLLIN)
            acceptOne();
        for (size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents & POLLOUT) {
                std::lock_guard<std::mutex> lock(m_mutex);
                flush(owners[k - 2]);
            }
            // A client dropped by dropSilentUsers after the list was built keeps its slot here;
            // readFrom sees fd -1 and returns.
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(owners[k - 2]);
        }
    }
}

void TestHub::acceptOne()
{
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // A small send buffer, set before anything is written, lets a test make the hub's output back
    // up.
    if (m_options.sendBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_options.sendBuffer, sizeof m_options.sendBuffer);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.push_back(Client {});
    m_clients.back().fd = fd;
    // The hub speaks first: its $Lock is queued as soon as the connection exists.
    write(m_clients.size() - 1, "$Lock " + m_options.lock + " Pk=" + m_options.pk + "|");
}

void TestHub::readFrom(size_t index)
{
    char buffer[4096];
    std::lock_guard<std::mutex> lock(m_mutex);
    Client& client = m_clients[index];
    if (client.fd < 0)
        return;
    // One recv per POLLIN; whatever is left comes on the next turn.
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // 0 (peer closed) or a real error drops the client, which announces $Quit if it was logged in.
    if (n <= 0) {
        drop(index);
        return;
    }
    // received keeps every byte for describe() and received(); input keeps only the part not yet
    // split into commands.
    client.received.append(buffer, static_cast<size_t>(n));
    client.input.append(buffer, static_cast<size_t>(n));
    size_t pipe;
    // Splits at each '|': "$Key a|$Sup" runs "$Key a" and leaves "$Sup" in input for the next
    // read.
    while (m_clients[index].fd >= 0 && (pipe = m_clients[index].input.find('|')) != std::string::npos) {
        const std::string command = m_clients[index].input.substr(0, pipe);
        m_clients[index].input.erase(0, pipe + 1);
        m_clients[index].commands.push_back(command);
        handle(index, command);
    }
}

namespace {
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}
// The first word after `skip` bytes.
std::string wordAt(const std::string& text, size_t skip)
{
    if (skip >= text.size())
        return {};
    // A missing space gives npos, so the word runs to the end: wordAt("$GetINFO bob", 9) is "bob".
    return text.substr(skip, text.find(' ', skip) - skip);
}
} // namespace

void TestHub::handle(size_t index, const std::string& command)
{
    Client& client = m_clients[index];
    if (startsWith(command, "$Key ")) {
        client.key = command.substr(5);
    } else if (startsWith(command, "$Supports ")) {
        // A space is appended so the last token matches too: "$Supports NoHello UserIP2" sets
        // userIP2.
        client.userIP2 = (command + " ").find(" UserIP2 ") != std::string::npos;
    } else if (startsWith(command, "$ValidateNick ")) {
        const std::string nick = command.substr(14);
        // Refused when every nick is refused, this one is listed, or a logged-in client already
        // holds it; a registered nick gets $GetPass instead of a login.
        if (m_options.refuseEveryNick || m_options.refusedNicks.count(nick) || findNick(nick) >= 0)
            write(index, "$ValidateDenide " + nick + "|");
        else if (m_options.registeredNicks.count(nick))
            write(index, "$GetPass|");
        else
            login(index, nick);
    } else if (!client.loggedIn) {
        // Until a nick is accepted, every other command is logged but ignored.
        return;
    } else if (startsWith(command, "$MyINFO $ALL ")) {
        onMyINFO(index, command);
    } else if (command == "$GetNickList") {
        write(index, nickList());
        for (const auto& entry : m_myINFOs)
            write(index, entry.second);
    } else if (startsWith(command, "$GetINFO ")) {
        auto it = m_myINFOs.find(wordAt(command, 9));
        if (it != m_myINFOs.end())
            write(index, it->second);
    } else if (startsWith(command, "<")) {
        toAll(command + "|");
    } else if (startsWith(command, "$Search ")) {
        // Searches reach only logged-in clients that share something, the sender too if it does.
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i].loggedIn && m_clients[i].shareSize > 0)
                write(i, command + "|");
    } else if (startsWith(command, "$ConnectToMe ") || startsWith(command, "$To: ")) {
        // The target is the word after "$ConnectToMe " (13 bytes) or "$To: " (5 bytes); command[1]
        // tells the two apart.
        const int target = findNick(wordAt(command, command[1] == 'C' ? 13 : 5));
        if (target >= 0)
            write(static_cast<size_t>(target), command + "|");
    } else if (startsWith(command, "$RevConnectToMe ")) {
        const std::string from = wordAt(command, 16);
        // "$RevConnectToMe <from> <to>": the target starts after the 16-byte prefix, the sender's
        // nick and one space.
        const int target = findNick(wordAt(command, 17 + from.size()));
        if (target >= 0)
            write(static_cast<size_t>(target), command + "|");
    } else if (startsWith(command, "$SR ")) {
        // A result names its receiver after the last \x05; that part is cut off and the rest goes
        // to the receiver, only if it is one word and a logged-in nick.
        const size_t mark = command.rfind('\x05');
        const std::string tail = mark == std::string::npos ? std::string() : command.substr(mark + 1);
        const int target = tail.find(' ') == std::string::npos ? findNick(tail) : -1;
        if (target >= 0)
            write(static_cast<size_t>(target), command.substr(0, mark) + "|");
    }
}

void TestHub::login(size_t index, const std::string& nick)
{
    Client& client = m_clients[index];
    client.nick = nick;
    client.loggedIn = true;
    write(index, "$Hello " + nick + "|");
    client.loginTime = std::chrono::steady_clock::now();
    write(index, "$HubName " + m_options.hubName + "|");
    if (m_options.listAtLogin) {
        write(index, nickList());
        for (const auto& entry : m_myINFOs)
            write(index, entry.second);
    }
    // The other users learn of the new one; the index keeps the user itself out, as it had its own
    // $Hello above.
    toAll("$Hello " + nick + "|", static_cast<int>(index));
}

// "$MyINFO $ALL <nick> <description><tag>$ $<connection>$<e-mail>$<share>$": relayed
// without the tag; the first one completes the login.
void TestHub::onMyINFO(size_t index, const std::string& command)
{
    Client& client = m_clients[index];
    const std::string nick = wordAt(command, 13);
    if (nick != client.nick)
        return;
    // The mode letter of the tag moves into the field after the description.
    std::string relayed = command;
    const size_t fields = relayed.find("$ $", 13);
    // Only a tag that ends right before "$ $" and starts after the nick is handled. Example:
    // "$MyINFO $ALL bob hi<x,M:A,H:1>$ $LAN$$5$" becomes "$MyINFO $ALL bob hi$A$LAN$$5$".
    if (fields != std::string::npos && relayed[fields - 1] == '>') {
        const size_t tag = relayed.rfind('<', fields);
        if (tag != std::string::npos && tag > 13 + nick.size()) {
            const size_t mode = relayed.find(",M:", tag);
            if (mode != std::string::npos && mode + 3 < fields)
                relayed[fields + 1] = relayed[mode + 3];
            relayed.erase(tag, fields - tag);
        }
    }
    // The share is the last field: with the trailing '$' skipped, the '$' before it starts the
    // number, so "…$$5$" gives 5, atoll stopping at the '$'.
    const size_t end = command.size() - (command.back() == '$' ? 1 : 0);
    const size_t share = command.rfind('$', end - 1);
    client.shareSize = share == std::string::npos ? 0 : std::atoll(command.c_str() + share + 1);
    m_myINFOs[nick] = relayed + "|";
    // Relayed to all logged-in clients, to the sender as well only with echoMyINFO.
    toAll(relayed + "|", m_options.echoMyINFO ? -1 : static_cast<int>(index));
    // Only the first MyINFO ends the login deadline and brings $UserIP, and only to clients that
    // announced UserIP2.
    if (!client.sentMyINFO) {
        client.sentMyINFO = true;
        if (client.userIP2)
            write(index, "$UserIP " + nick + " " + m_options.userIp + "|");
    }
}

int TestHub::dropSilentUsers()
{
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::milliseconds(m_options.myINFODeadlineMs);
    int timeout = -1;
    for (size_t i = 0; i < m_clients.size(); ++i) {
        Client& client = m_clients[i];
        if (!client.loggedIn || client.sentMyINFO)
            continue;
        // Example: deadline 500 ms, logged in 200 ms ago: left is 300 and poll waits 301 ms, one
        // more so the deadline has surely passed when it wakes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.loginTime + deadline - now);
        if (left.count() <= 0) {
            drop(i);
            continue;
        }
        const int ms = static_cast<int>(left.count()) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

std::string TestHub::nickList() const
{
    std::string list = "$NickList ";
    for (const Client& client : m_clients)
        if (client.loggedIn)
            list += client.nick + "$$";
    // Two users give "$NickList a$$b$$|$OpList |", followed by an empty operator list.
    return list + "|$OpList |";
}

void TestHub::drop(size_t index)
{
    Client& client = m_clients[index];
    ::close(client.fd);
    client.fd = -1;
    // Queued output is discarded, and any later write to this client returns at once.
    client.pending.clear();
    client.pendingFrom = 0;
    if (client.loggedIn) {
        // Cleared before the broadcast, which also forgets the user's MyINFO, so the $Quit goes
        // only to those still logged in.
        client.loggedIn = false;
        m_myINFOs.erase(client.nick);
        toAll("$Quit " + client.nick + "|");
    }
}

void TestHub::write(size_t index, const std::string& bytes)
{
    Client& client = m_clients[index];
    if (client.fd < 0)
        return;
    client.delivered += bytes;
    client.pending += bytes;
    flush(index);
    // The hub's thread sends the rest once the socket takes it: the writer may be a
    // test's thread that must read it itself.
    if (client.pendingFrom < client.pending.size()) {
        const char wake = 'w';
        (void)!::write(m_wake[1], &wake, 1);
    }
}

void TestHub::flush(size_t index)
{
    Client& client = m_clients[index];
    while (client.fd >= 0 && client.pendingFrom < client.pending.size()) {
        const ssize_t n = ::send(client.fd, client.pending.data() + client.pendingFrom,
                                 client.pending.size() - client.pendingFrom, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EINTR retries; EAGAIN leaves the rest queued for the hub thread's POLLOUT.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The reader is gone: its end shows in the next read.
            client.pendingFrom = client.pending.size();
            break;
        }
        client.pendingFrom += static_cast<size_t>(n);
    }
    // Reached only when everything is sent or the reader is gone, so the queue starts over empty.
    client.pending.clear();
    client.pendingFrom = 0;
    // A close asked for while output was queued happens now that the output is out.
    if (client.closeWhenSent && client.fd >= 0) {
        client.closeWhenSent = false;
        shutdown(client.fd, SHUT_RDWR);
    }
}

void TestHub::toAll(const std::string& bytes, int except)
{
    for (size_t i = 0; i < m_clients.size(); ++i)
        if (m_clients[i].loggedIn && static_cast<int>(i) != except)
            write(i, bytes);
}

int TestHub::findNick(const std::string& nick) const
{
    for (size_t i = 0; i < m_clients.size(); ++i)
        if (m_clients[i].loggedIn && m_clients[i].nick == nick)
            return static_cast<int>(i);
    return -1;
}

std::string TestHub::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ostringstream out;
    out << "the hub had " << m_clients.size() << " connection(s)\n";
    for (size_t i = 0; i < m_clients.size(); ++i) {
        const Client& client = m_clients[i];
        out << i << (client.fd >= 0 ? ": open" : ": closed")
            << (client.loggedIn ? ", logged in as " + client.nick : std::string()) << "; sent "
            << client.received.substr(0, 300) << "; got " << client.delivered.substr(0, 300) << "\n";
    }
    return out.str();
}

size_t TestHub::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

std::string TestHub::received(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_clients.size() ? m_clients[index].received : std::string();
}

std::string TestHub::delivered(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_clients.size() ? m_clients[index].delivered : std::string();
}

std::string TestHub::keyOf(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_clients.size() ? m_clients[index].key : std::string();
}

std::set<std::string> TestHub::nicks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> result;
    for (const Client& client : m_clients)
        if (client.loggedIn)
            result.insert(client.nick);
    return result;
}

bool TestHub::isOnline(const std::string& nick) const
{
    return indexOf(nick) >= 0;
}

int TestHub::indexOf(const std::string& nick) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return findNick(nick);
}

size_t TestHub::countSent(size_t index, const std::string& prefix) const
{
    return commandsSent(index, prefix).size();
}

std::vector<std::string> TestHub::commandsSent(size_t index, const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> sent;
    if (index >= m_clients.size())
        return sent;
    // Commands are stored without their '|', so a prefix such as "$MyINFO" matches as written.
    for (const std::string& command : m_clients[index].commands)
        if (startsWith(command, prefix))
            sent.push_back(command);
    return sent;
}

bool TestHub::sendTo(const std::string& nick, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = findNick(nick);
    if (index < 0)
        return false;
    write(static_cast<size_t>(index), bytes);
    return true;
}

bool TestHub::sendRaw(size_t index, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_clients.size() || m_clients[index].fd < 0)
        return false;
    write(index, bytes);
    return true;
}

void TestHub::closeConnection(size_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The peer sees the end of the stream after everything sent before; the hub thread
    // then reads that end too and drops the connection.
    if (index >= m_clients.size() || m_clients[index].fd < 0)
        return;
    Client& client = m_clients[index];
    // With output still queued the shutdown waits for flush(), so nothing queued before it is
    // lost.
    if (client.pendingFrom < client.pending.size())
        client.closeWhenSent = true;
    else
        shutdown(client.fd, SHUT_RDWR);
}

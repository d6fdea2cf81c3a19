#include "EiskaltPeer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoopbackSocket.h"
#include "WaitFor.h"

namespace {

constexpr const char* Program = "/usr/bin/eiskaltdcpp-daemon";

std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

bool EiskaltPeer::isInstalled()
{
    return access(Program, X_OK) == 0;
}

EiskaltPeer::EiskaltPeer(const std::string& folder, const std::string& nick, bool active) : m_folder(folder)
{
    mkdir(m_folder.c_str(), 0700);
    // Passive (3) with ports of the system's choice, or active (0, direct) on free ports
    // it announces; no TLS, DHT, dynamic DNS or country look-ups: the daemon talks to
    // the test hub and nothing else. Its download folder is its own, and tells it apart
    // from the other tests' daemons (see isReady).
    const std::string mode = active ? "0" : "3";
    const std::string inPort = active ? std::to_string(freeLoopbackPort()) : "0";
    const std::string udpPort = active ? std::to_string(freeLoopbackPort()) : "0";
    std::ofstream config(m_folder + "/DCPlusPlus.xml");
    config << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<DCPlusPlus>\n<Settings>\n"
           << "<Nick type=\"string\">" << xmlEscape(nick) << "</Nick>\n"
           << "<DownloadDirectory type=\"string\">" << xmlEscape(downloadFolder()) << "</DownloadDirectory>\n"
           << "<BindAddress type=\"string\">127.0.0.1</BindAddress>\n"
           << "<ExternalIp type=\"string\">127.0.0.1</ExternalIp>\n"
           << "<HublistServers type=\"string\"></HublistServers>\n"
           << "<IncomingConnections type=\"int\">" << mode << "</IncomingConnections>\n"
           << "<InPort type=\"int\">" << inPort << "</InPort>\n<UDPPort type=\"int\">" << udpPort
           << "</UDPPort>\n<TLSPort type=\"int\">0</TLSPort>\n"
           << "<UseTLS type=\"int\">0</UseTLS>\n<UseDHT type=\"int\">0</UseDHT>\n"
           << "<EnableDynDNS type=\"int\">0</EnableDynDNS>\n<GetUserCountry type=\"int\">0</GetUserCountry>\n"
           << "<AutoDetectIncomingConnection type=\"int\">0</AutoDetectIncomingConnection>\n"
           << "</Settings>\n</DCPlusPlus>\n";
    config.close();
    start();
}

std::string EiskaltPeer::downloadFolder() const
{
    return m_folder + "/downloads/";
}

void EiskaltPeer::start()
{
    m_rpcPort = freeLoopbackPort();
    const std::string port = std::to_string(m_rpcPort);
    const std::string logPath = m_folder + "/daemon-output.log";
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("EiskaltPeer: fork");
    if (m_pid == 0) {
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        std::vector<const char*> argv {Program, "-c", m_folder.c_str(), "-l", m_folder.c_str(),
                                       "-L", "127.0.0.1", "-P", port.c_str(), nullptr};
        execv(Program, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
}

EiskaltPeer::~EiskaltPeer()
{
    if (m_pid <= 0)
        return;
    resume();
    call("daemon.stop");
    // It may crash on its way out; either way it is gone within the deadline or killed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void EiskaltPeer::pause()
{
    if (m_pid > 0)
        kill(m_pid, SIGSTOP);
}

void EiskaltPeer::resume()
{
    if (m_pid > 0)
        kill(m_pid, SIGCONT);
}

bool EiskaltPeer::isReady()
{
    return call("settings.getset", "{\"key\":\"DownloadDirectory\"}").find("\"value\":" + quote(downloadFolder()))
           != std::string::npos;
}

bool EiskaltPeer::waitReady(std::string& why, const std::function<void()>& pump)
{
    bool exited = false;
    int restarts = 0;
    const bool ready = waitFor([&] {
        int status = 0;
        exited = m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != 0;
        if (exited || isReady())
            return true;
        // Another test's daemon took the free port we chose before ours could: ours runs
        // without its JSON-RPC interface. Start it again on another port.
        if (restarts < 5 && call("show.version").find("\"result\"") != std::string::npos) {
            ++restarts;
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            start();
        }
        return false;
    }, std::chrono::seconds(120), pump);
    if (exited) {
        m_pid = -1;
        why = "the daemon exited before it answered: " + log();
        return false;
    }
    if (!ready)
        why = "the daemon did not answer JSON-RPC in two minutes: " + log();
    return ready;
}

std::string EiskaltPeer::quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string EiskaltPeer::call(const std::string& method, const std::string& params)
{
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":" + quote(method) + ",\"params\":" + params + "}";
    const int fd = connectLoopback(m_rpcPort);
    if (fd < 0)
        return {};
    timeval timeout {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    const std::string request = "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : answer.substr(head + 4);
}

std::string EiskaltPeer::log() const
{
    std::ifstream in(m_folder + "/daemon-output.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EiskaltPeer::shareAndJoin(const std::string& folder, uint16_t hubPort, const std::string& waitForUser,
                               const std::function<void()>& pump, std::string& why)
{
    using namespace std::chrono_literals;
    // A loaded machine may take the daemon minutes; only a hang takes this long. Both steps
    // together stay inside the test's own time-out, so that the reason shows.
    const auto end = std::chrono::steady_clock::now() + 240s;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    };
    call("settings.getset", "{\"key\":\"RequireTLS\",\"value\":\"0\"}");
    call("settings.getset", "{\"key\":\"HashingStartDelay\",\"value\":\"0\"}");
    call("share.add", "{\"directory\":" + quote(folder) + ",\"virtname\":\"share\"}");
    call("share.refresh");
    // A refresh asked for while the daemon still makes its first one is dropped: ask again
    // now and then until the share has its size.
    auto nextRefresh = std::chrono::steady_clock::now() + 10s;
    std::string list;
    if (!waitFor([&] {
            list = call("share.list", "{\"separator\":\";\"}");
            if (list.find(";share;") != std::string::npos && list.find(";0 B;") == std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > nextRefresh) {
                call("share.refresh");
                nextRefresh = std::chrono::steady_clock::now() + 10s;
            }
            return false;
        }, left(), pump)) {
        why = "the share was not hashed: share.list answered " + list + "; hash.status answered "
              + call("hash.status");
        return false;
    }
    const std::string url = "dchub://127.0.0.1:" + std::to_string(hubPort);
    const std::string onHub = "\"huburl\":" + quote(url);
    std::string added = call("hub.add", "{" + onHub + ",\"enc\":\"\"}");
    int adds = 1;
    // A busy daemon may not answer the request in time and lose it: add the hub again
    // while the daemon does not know it.
    auto nextAdd = std::chrono::steady_clock::now() + 10s;
    // hub.getusers for a hub the daemon has not yet listed adds an empty entry to its table
    // of hubs, from the JSON-RPC thread, while its hub connection adds the real one from
    // another thread without a lock: the daemon then logs in but lists no hub, and every
    // later hub.add finds the empty entry and does nothing. So the users are asked for only
    // once hub.list (which adds nothing) shows the hub.
    bool listed = false;
    std::string users;
    if (!waitFor([&] {
            listed = listed || call("hub.list").find(url) != std::string::npos;
            if (listed) {
                users = call("hub.getusers", "{" + onHub + ",\"separator\":\";\"}");
                if (users.find(waitForUser) != std::string::npos)
                    return true;
            } else if (std::chrono::steady_clock::now() > nextAdd) {
                added = call("hub.add", "{" + onHub + ",\"enc\":\"\"}");
                ++adds;
                nextAdd = std::chrono::steady_clock::now() + 10s;
            }
            return false;
        }, left(), pump)) {
        why = "the hub did not list " + waitForUser + " to the daemon: hub.getusers answered " + users
              + "; hub.list answered " + call("hub.list") + "; the last of " + std::to_string(adds)
              + " hub.add answered " + added + "; show.version answered " + call("show.version")
              + (waitpid(m_pid, nullptr, WNOHANG) == 0 ? "; the daemon runs\n" : "; the daemon has exited\n");
        return false;
    }
    return true;
}

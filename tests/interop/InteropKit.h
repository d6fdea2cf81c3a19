#pragma once

// What the interop tests stand on: PtokaX, a real NMDC hub, run from the kit in
// tests/interop/ptokax (built once into the build folder); the whole engine on a thread
// of its own, driven through its local HTTP API with curl as any page would; and small
// helpers to wait, read XML answers and make test files.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Commands.h"
#include "DataPaths.h"
#include "EngineSteps.h"
#include "File.h"
#include "LoopbackSocket.h"
#include "Settings.h"
#include "TestContent.h"
#include "TamskenFacade.h"
#include "Tracker.h"
#include "downloads/DownloadManager.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace interop {

using namespace std::chrono_literals;

// A shell command's output; `exitCode`, when given, receives its exit code (-1 when it
// did not exit normally or could not start).
inline std::string run(const std::string& command, int* exitCode = nullptr)
{
    int status = -1;
    const std::string output = commandOutput(command, &status);
    if (exitCode)
        *exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The text of the first <tag>...</tag> at or after `from`; empty when there is none.
inline std::string tagText(const std::string& xml, const std::string& tag, size_t from = 0)
{
    const size_t open = xml.find("<" + tag + ">", from);
    if (open == std::string::npos)
        return {};
    const size_t start = open + tag.size() + 2;
    const size_t close = xml.find("</" + tag + ">", start);
    return close == std::string::npos ? std::string() : xml.substr(start, close - start);
}

// Bytes that differ from block to block, so a misplaced chunk shows in cmp.
inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// cmp, the outside judge of two files' bytes.
inline bool sameBytes(const std::string& a, const std::string& b)
{
    int status = -1;
    run("cmp -s " + shellQuote(a) + " " + shellQuote(b), &status);
    return status == 0;
}

// PtokaX on 127.0.0.1 and a free port, its configuration and logs in `folder`. Every
// command it accepts from a user lands in logs/cmdlog.txt.
class PtokaXHub
{
public:
    static std::string script() { return QUARN_SOURCE_DIR "/tests/interop/ptokax/ptokax.sh"; }
    // The build goes below the build folder and is reused while the source is the same.
    static std::string environment() { return "TMPDIR=" + shellQuote(QUARN_BINARY_DIR "/interop") + " "; }
    static bool build(std::string& log)
    {
        mkdir(QUARN_BINARY_DIR "/interop", 0755);
        int status = -1;
        // Tests start side by side: one builds, the others wait for it.
        log = run(environment() + "flock " + shellQuote(QUARN_BINARY_DIR "/interop/build.lock") + " sh " +
                      shellQuote(script()) + " build 2>&1",
                  &status);
        return status == 0;
    }

    // settings: extra "Key=Value ..." lines of PtokaX's Settings.pxt (PTOKAX_SET).
    explicit PtokaXHub(std::string folder, std::string settings = "")
        : m_folder(std::move(folder)), m_port(freeLoopbackPort()), m_settings(std::move(settings))
    {
    }
    ~PtokaXHub() { stop(); }
    PtokaXHub(const PtokaXHub&) = delete;
    PtokaXHub& operator=(const PtokaXHub&) = delete;

    // A port that was free when chosen may be taken by another test by the time the hub
    // binds it: a first start then tries another. A restart keeps the port its clients know.
    bool start()
    {
        m_output.clear();
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            if (attempt > 0 && m_started)
                break;
            if (attempt > 0)
                m_port = freeLoopbackPort();
            int status = -1;
            m_output += run(environment() + "PTOKAX_SET=" + shellQuote(m_settings) + " sh " + shellQuote(script()) + " start " +
                                shellQuote(m_folder) + " " + std::to_string(m_port) + " 2>&1",
                            &status);
            m_running = status == 0;
        }
        m_started = m_started || m_running;
        return m_running;
    }
    void stop()
    {
        if (!m_running)
            return;
        run(environment() + "sh " + shellQuote(script()) + " stop " + shellQuote(m_folder) + " 2>&1");
        m_running = false;
    }

    uint16_t port() const { return m_port; }
    std::string url() const { return "dchub://127.0.0.1:" + std::to_string(m_port); }
    std::string output() const { return m_output; }
    // "<time> <nick> <ip> <hook> <data>" lines.
    std::string commandLog() const { return readFile(m_folder + "/logs/cmdlog.txt"); }
    // How many commands of that hook (MyINFO, Search, ConnectToMe, ...) the nick sent.
    size_t count(const std::string& nick, const std::string& hook) const
    {
        const std::string log = commandLog();
        const std::string needle = " " + nick + " 127.0.0.1 " + hook + " ";
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::string m_folder;
    uint16_t m_port;
    std::string m_settings;
    bool m_running = false;
    bool m_started = false;
    std::string m_output;
};

// PtokaX, built when needed, started in `folder` with the extra settings.
inline ::testing::AssertionResult startPtokaX(std::unique_ptr<PtokaXHub>& hub, const std::string& folder,
                                              const std::string& settings = "")
{
    std::string log;
    if (!PtokaXHub::build(log))
        return ::testing::AssertionFailure() << log;
    hub = std::make_unique<PtokaXHub>(folder, settings);
    if (!hub->start())
        return ::testing::AssertionFailure() << hub->output();
    return ::testing::AssertionSuccess();
}

// A terminal client (ncdc, microdc2) run by a tmux server of its own (socket in
// `folder`), typed at with send-keys and read with capture-pane; the server and the
// client end with the object.
class TmuxClient
{
public:
    TmuxClient(const std::string& folder, const std::string& command)
        : m_tmux("tmux -S " + shellQuote(folder + "/tmux.sock") + " ")
    {
        run(m_tmux + "new-session -d -s client -x 200 -y 60 " + shellQuote(command) + " 2>&1");
    }
    ~TmuxClient() { run(m_tmux + "kill-server 2>/dev/null"); }
    TmuxClient(const TmuxClient&) = delete;
    TmuxClient& operator=(const TmuxClient&) = delete;

    static bool isInstalled(const std::string& program)
    {
        int status = -1;
        run("command -v tmux >/dev/null && command -v " + program + " >/dev/null", &status);
        return status == 0;
    }
    // Types the line and presses Enter.
    void type(const std::string& line) { run(m_tmux + "send-keys -t client -l " + shellQuote(line)); press("Enter"); }
    void press(const std::string& key) { run(m_tmux + "send-keys -t client " + key); }
    // What the terminal shows now, with its scroll-back.
    std::string screen() const { return run(m_tmux + "capture-pane -p -S -500 -t client 2>&1"); }

private:
    std::string m_tmux;
};

// The whole engine, as the plug-in runs it: conf.xml in the data folder, the seven
// start steps and the run loop on a thread of its own; stopped and joined at the end.
// Each engine has the data folder of its test, and takes the managers that hold that
// folder's share, queue and searches with it, as the end of a process would: the next
// test's engine starts from its own empty folder, not from what this one shared.
class Engine
{
public:
    struct Config
    {
        std::string mode;   // "active", "passive", "auto"
        uint16_t hubPort = 0;
        std::string nick;
        std::string downloads;   // ends in '/'
        uint16_t portCheckerPort = 0;
        std::string dataHome;   // XDG_DATA_HOME of this engine
    };

    explicit Engine(const Config& config)
    {
        // No engine thread runs yet: the previous engine has been joined.
        setenv("XDG_DATA_HOME", config.dataHome.c_str(), 1);
        initDataPaths();
        File::ensureDirectory(dataPath);
        Settings* settings = Settings::getInstance();
        using S = Settings::StrSetting;
        using I = Settings::IntSetting;
        settings->set(S::HubHost, "127.0.0.1");
        settings->set(I::HubPort, config.hubPort);
        settings->set(S::Nick, config.nick);
        settings->set(S::ConnectionMode, config.mode);
        settings->set(S::ExternalIp, "127.0.0.1");
        settings->set(S::BindAddress, "127.0.0.1");
        settings->set(S::DownloadDirectory, config.downloads);
        settings->set(S::PortCheckerHost, "127.0.0.1");
        settings->set(I::PortCheckerPort, config.portCheckerPort);
        settings->set(I::TCPPort, 0);
        settings->set(I::UDPPort, 0);
        settings->set(I::HTTPPort, 0);
        settings->save(dataPath + "conf.xml");
        m_thread = std::thread([] { startAndRunEngine(); });
        TamskenFacade facade(0, nullptr);
        waitFor([&] { return facade.isRunning() && facade.getHttpPort() != 0; }, 30s);
        m_port = facade.getHttpPort();
        m_token = facade.getAuthToken();
    }
    ~Engine()
    {
        TamskenFacade(0, nullptr).stop();
        if (m_thread.joinable())
            m_thread.join();
        // Users of the others first: downloads hold virtual files and listen to uploads.
        DownloadManager::destroyInstance();
        SearchManager::destroyInstance();
        UploadManager::destroyInstance();
        ShareManager::destroyInstance();
        VirtualFileManager::destroyInstance();
        Tracker::destroyInstance();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // GET of a route with its query (values already escaped); the answer's body.
    std::string api(const std::string& route, const std::string& query = "") const
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + route + "?" +
                                (query.empty() ? "" : query + "&") + "auth_token=" + m_token;
        return run("curl -s --max-time 10 " + shellQuote(url));
    }
    static std::string escape(const std::string& text)
    {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }
    std::string status(const std::string& tag) const { return tagText(api("/status"), tag); }

private:
    std::thread m_thread;
    uint16_t m_port = 0;
    std::string m_token;
};

} // namespace interop

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

// A real Direct Connect peer for interop tests: eiskaltdcpp-daemon, started with a
// DCPlusPlus.xml written into `folder` beforehand (the nick, bind address 127.0.0.1,
// passive or active on free loopback ports, no TLS, no DHT, nothing that looks outside),
// and its JSON-RPC interface on 127.0.0.1 at a free port.
class EiskaltPeer
{
public:
    EiskaltPeer(const std::string& folder, const std::string& nick, bool active = false);
    ~EiskaltPeer();
    EiskaltPeer(const EiskaltPeer&) = delete;
    EiskaltPeer& operator=(const EiskaltPeer&) = delete;

    static bool isInstalled();

    // True once this very daemon answers JSON-RPC (not another test's on the same port).
    bool isReady();
    // Waits until the daemon answers, however long a loaded machine makes it take; false
    // (with what went wrong in `why`) when it exited or hung. `pump` runs between checks.
    bool waitReady(std::string& why, const std::function<void()>& pump = {});
    // One JSON-RPC call; params is a JSON object text ("{}" for none). The whole answer
    // body, or empty when the daemon did not answer.
    std::string call(const std::string& method, const std::string& params = "{}");
    // A JSON string literal of text.
    static std::string quote(const std::string& text);
    // Stops and resumes the daemon (SIGSTOP, SIGCONT): a peer that goes silent with its
    // connections open.
    void pause();
    void resume();
    // The daemon's output so far, for failure messages.
    std::string log() const;
    // Shares `folder` as "share", waits until it is hashed, joins the hub on 127.0.0.1 at
    // hubPort and waits until the hub lists `waitForUser` to it; `pump` runs between
    // checks. False (with the daemon's last answer in `why`) when a step times out.
    bool shareAndJoin(const std::string& folder, uint16_t hubPort, const std::string& waitForUser,
                      const std::function<void()>& pump, std::string& why);

private:
    void start();
    std::string downloadFolder() const;

    std::string m_folder;
    uint16_t m_rpcPort = 0;
    pid_t m_pid = -1;
};

// The demo's network on loopback: the test hub, and an eiskaltdcpp-daemon peer that shares
// a folder and is logged in to it.
//   quarn-demo-network <work folder> <shared folder>
// Prints "hub 127.0.0.1 <port>" once the peer's files are hashed and it is on the hub,
// then runs until SIGINT or SIGTERM and stops both.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

#include "EiskaltPeer.h"
#include "TestHub.h"

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

int fail(const std::string& what, const EiskaltPeer& peer)
{
    std::cerr << "quarn-demo-network: " << what << "\n" << peer.log() << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: quarn-demo-network <work folder> <shared folder>" << std::endl;
        return 2;
    }
    if (!EiskaltPeer::isInstalled()) {
        std::cerr << "quarn-demo-network: eiskaltdcpp-daemon is not installed" << std::endl;
        return 1;
    }
    // Block the stop signals before any thread starts, so every thread inherits the mask
    // and sigwait below is the only one to take them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Stop with the script that started us, however it ends.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 1;

    TestHub::Options options;
    options.hubName = "Quarn demo hub";
    TestHub hub(options);
    const std::string workFolder = argv[1];
    std::string shared = argv[2];
    if (shared.back() != '/')
        shared += '/';
    EiskaltPeer peer(workFolder + "/peer", "demo_peer");
    constexpr std::chrono::seconds Deadline {60};
    if (!waitFor([&] { return peer.isReady(); }, Deadline))
        return fail("the peer does not answer", peer);
    // Plain NMDC transfers (it asks for TLS by default) and no wait before hashing.
    peer.call("settings.getset", "{\"key\":\"RequireTLS\",\"value\":\"0\"}");
    peer.call("settings.getset", "{\"key\":\"HashingStartDelay\",\"value\":\"0\"}");
    peer.call("share.add", "{\"directory\":" + EiskaltPeer::quote(shared) + ",\"virtname\":\"demo\"}");
    peer.call("share.refresh");
    if (!waitFor([&] {
            const std::string shares = peer.call("share.list", "{\"separator\":\";\"}");
            return shares.find(";demo;") != std::string::npos && shares.find(";0 B;") == std::string::npos;
        }, Deadline))
        return fail("the peer did not hash its share", peer);
    const std::string hubUrl = "dchub://127.0.0.1:" + std::to_string(hub.port());
    peer.call("hub.add", "{\"huburl\":" + EiskaltPeer::quote(hubUrl) + ",\"enc\":\"\"}");
    if (!waitFor([&] { return hub.isOnline("demo_peer"); }, Deadline))
        return fail("the peer did not log in to the hub", peer);

    std::cout << "hub 127.0.0.1 " << hub.port() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}

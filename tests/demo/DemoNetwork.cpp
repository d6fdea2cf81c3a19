// The demo's network on loopback: the test hub, and an eiskaltdcpp-daemon peer that shares
// a folder and is logged in to it.
//   quarn-demo-network <work folder> <shared folder>
// Prints "hub 127.0.0.1 <port>" once the peer's files are hashed and it is on the hub,
// then runs until SIGINT or SIGTERM and stops both.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include "EiskaltPeer.h"
#include "TestHub.h"
#include "WaitFor.h"

namespace {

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
    std::string why;
    if (!peer.waitReady(why))
        return fail("the peer does not answer: " + why, peer);
    // Its files hashed and shared, it logs in and sees itself on the hub.
    if (!peer.shareAndJoin(shared, hub.port(), "demo_peer", {}, why))
        return fail("the peer did not share its files or log in: " + why, peer);

    std::cout << "hub 127.0.0.1 " << hub.port() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}

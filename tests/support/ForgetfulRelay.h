#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The box between a client and its hub (a home router, a carrier NAT), played by a TCP
// relay on 127.0.0.1 in front of a local port, run by a thread of its own. forget() makes
// it lose its links the way such a box does: nothing more goes through either way and
// neither end is told; the first bytes the client sends on a forgotten link get a reset,
// and the hub's end of it is reset at the same time. Until acceptAgain(), new links are
// refused.
class ForgetfulRelay
{
public:
    explicit ForgetfulRelay(uint16_t target);
    ~ForgetfulRelay();
    ForgetfulRelay(const ForgetfulRelay&) = delete;
    ForgetfulRelay& operator=(const ForgetfulRelay&) = delete;

    uint16_t port() const { return m_port; }
    void forget();
    void acceptAgain();
    // Links accepted so far, in order of arrival.
    size_t linkCount() const;
    // What the client sent on link `index`, byte for byte (forwarded or not).
    std::string fromClient(size_t index) const;
    // Links reset after they were forgotten.
    size_t resetCount() const;

private:
    struct Link
    {
        int client = -1;
        int hub = -1;
        bool forgotten = false;
        std::string fromClient;
    };

    void run();
    void acceptOne();
    // Moves what came on `from` to `to`; false when `from` closed or failed.
    bool pass(Link& link, bool fromClient);
    void reset(Link& link);
    void wake();

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    bool m_stopping = false;
    mutable std::mutex m_mutex;
    std::vector<Link> m_links;
    size_t m_resets = 0;
    std::thread m_thread;
};

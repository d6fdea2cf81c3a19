#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server on 127.0.0.1 standing in for the analytics collector. It records
// every request it reads and answers 200, answers 503, or never answers (stalled).
// Connections are kept alive, as libcurl reuses its connection.
class LoopbackCollector
{
public:
    enum class Mode { Ok, ServerError, Stall };

    struct Request
    {
        std::string target;      // path and query as sent
        std::string userAgent;
    };

    // Port 0 lets the system choose; a given port is bound with SO_REUSEADDR.
    explicit LoopbackCollector(uint16_t port = 0);
    ~LoopbackCollector();
    LoopbackCollector(const LoopbackCollector&) = delete;
    LoopbackCollector& operator=(const LoopbackCollector&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string address() const;
    void setMode(Mode mode) { m_mode = mode; }
    std::vector<Request> requests() const;
    size_t requestCount() const;

private:
    struct Client
    {
        int fd;
        std::string buffer;
    };

    void run();
    void accept();
    // False when the client is gone.
    bool readFrom(Client& client);
    void answer(Client& client, const std::string& head);

    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<Mode> m_mode{Mode::Ok};
    std::vector<Client> m_clients;   // collector thread only
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

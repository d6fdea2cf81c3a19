#pragma once

#include <cstdint>
#include <functional>

#include <sys/time.h>

#include "netcore/ClientBase.h"

// A client without connections, registered as "StatisticClient": it adds up the bytes
// the engine received and sent and reports them every hour and at its end
// ("p2p/netstat"), and reports how long each hub connection and each pause between them
// lasted ("p2p/connect"). Engine loop only.
class StatisticClient : public ClientBase
{
public:
    using Clock = std::function<timeval()>;

    StatisticClient();
    // Sends the totals one last time.
    ~StatisticClient() override;

    // Times from the loop's start and ticks "p2p/netstat" every hour from now on.
    void start() override;
    void stop() override {}

    void addReceived(int64_t bytes) { m_received += bytes; }
    void addSent(int64_t bytes) { m_sent += bytes; }
    int64_t getReceived() const { return m_received; }
    int64_t getSent() const { return m_sent; }

    // "p2p/netstat" with "rx_bytes" and "tx_bytes".
    void sendNetstat();
    // "p2p/connect" with "time": whole seconds since the loop started, or since the
    // previous call. The hub client calls it when its connection opens and when it closes.
    void sendConnect();

    // The defaults are an hour and the wall clock; tests shorten and fake them. Set
    // before start().
    void setNetstatInterval(const timeval& interval) { m_netstatInterval = interval; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    static void onNetstatTimer(int, short, void* arg);
    void removeNetstatTimer();

    timeval m_referenceTime {0, 0};
    event* m_netstatTimer = nullptr;
    int64_t m_received = 0;
    int64_t m_sent = 0;
    timeval m_netstatInterval {3600, 0};
    Clock m_clock;
};

/*
 * Counts the engine's received and sent bytes and reports them to the tracker. start() anchors the
 * connect timing at the loop's start time and schedules onNetstatTimer, which calls sendNetstat
 * every interval. The destructor removes that timer before sending the totals one final time.
 * sendConnect reads m_clock and moves the reference time forward on each call, so each report
 * covers one stretch.
 */
#include "clients/statistic/StatisticClient.h"

#include <string>

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"
#include "TimeVal.h"
#include "Tracker.h"

StatisticClient::StatisticClient() : ClientBase("StatisticClient"), m_clock(&Poller::getTime)
{
}

StatisticClient::~StatisticClient()
{
    // The timer carries this object as its argument, so it goes before the object does.
    removeNetstatTimer();
    // An exception leaving a destructor would end the program, so a failed final report is only
    // logged.
    try {
        sendNetstat();
    } catch (...) {
        LOG_ERROR("StatisticClient: last netstat not sent: " << currentExceptionText());
    }
}

void StatisticClient::start()
{
    ASSERT(getPoller());
    m_referenceTime = getPoller()->getStartTime();
    // A second start keeps one timer.
    removeNetstatTimer();
    m_netstatTimer = getPoller()->addTimer(m_netstatInterval, &StatisticClient::onNetstatTimer, this);
    if (!m_netstatTimer)
        LOG_ERROR("StatisticClient: cannot start the netstat timer");
}

void StatisticClient::removeNetstatTimer()
{
    if (m_netstatTimer && getPoller())
        getPoller()->removeTimer(m_netstatTimer);
    // Cleared even without a poller, so a later start() or the destructor never removes a stale
    // timer.
    m_netstatTimer = nullptr;
}

void StatisticClient::onNetstatTimer(int, short, void* arg)
{
    // Nothing may unwind through the loop's C frames.
    try {
        static_cast<StatisticClient*>(arg)->sendNetstat();
    } catch (...) {
        LOG_ERROR("StatisticClient: netstat not sent: " << currentExceptionText());
    }
}

void StatisticClient::sendNetstat()
{
    Tracker::getInstance()->sendEvent("p2p/netstat", {{"rx_bytes", std::to_string(m_received)},
                                                      {"tx_bytes", std::to_string(m_sent)}});
}

void StatisticClient::sendConnect()
{
    const timeval now = m_clock();
    // Example: a reference of 100.0 s and now 160.7 s give 60.7 s, reported as "60"; the next call
    // measures from 160.7 s.
    const timeval elapsed = timevalSubtract(now, m_referenceTime);
    m_referenceTime = now;
    Tracker::getInstance()->sendEvent("p2p/connect", {{"time", std::to_string(elapsed.tv_sec)}});
}

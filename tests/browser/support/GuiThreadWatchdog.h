#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QTimer>

// Ends a GUI test at once with a clear failure, and every thread's stack when gdb can give
// them, when its GUI thread stops answering for `limit`: a hang inside the web engine would
// otherwise run into ctest's time-out with no word of where it stood. Made on the GUI thread.
class GuiThreadWatchdog
{
public:
    // `suspect`: what is known to hang there, for the failure message.
    GuiThreadWatchdog(const QByteArray& suspect, std::chrono::seconds limit);
    ~GuiThreadWatchdog();
    GuiThreadWatchdog(const GuiThreadWatchdog&) = delete;
    GuiThreadWatchdog& operator=(const GuiThreadWatchdog&) = delete;

private:
    void watch();
    [[noreturn]] void fail();

    const QByteArray m_suspect;
    const std::chrono::seconds m_limit;
    QTimer m_beat;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_lastBeat;   // guarded by m_mutex, as m_stopping
    bool m_stopping = false;
    std::thread m_thread;
};

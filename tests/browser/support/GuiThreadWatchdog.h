#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QTimer>

// Ends a GUI test at once with a clear failure, and every thread's stack when gdb can give
// them, when its GUI thread stops answering for `limit`: a hang inside the web engine would
// otherwise run into ctest's time-out with no word of where it stood. Made on the GUI thread.
class GuiThreadWatchdog
{
public:
    // The exit status of a test ended by a known hang of a library: the test's wrapper
    // (rerun-after-known-hang.sh) runs the program once more, and fails on a second.
    static constexpr int KnownHangStatus = 77;
    // Whether the stacks are those of a known hang of a library: the GUI thread's, and the others'.
    using KnownHang = std::function<bool(const std::string& guiThread, const std::vector<std::string>& others)>;

    // `suspect`: what is known to hang there, for the failure message. A hang that
    // `isKnownHang` recognises (outside this program's code) ends the program with
    // KnownHangStatus, as it cannot go on; any other fails it.
    GuiThreadWatchdog(const QByteArray& suspect, std::chrono::seconds limit, KnownHang isKnownHang = {});
    ~GuiThreadWatchdog();
    GuiThreadWatchdog(const GuiThreadWatchdog&) = delete;
    GuiThreadWatchdog& operator=(const GuiThreadWatchdog&) = delete;

private:
    void watch();
    [[noreturn]] void fail();

    const QByteArray m_suspect;
    const std::chrono::seconds m_limit;
    const KnownHang m_isKnownHang;
    QTimer m_beat;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_lastBeat;   // guarded by m_mutex, as m_stopping
    bool m_stopping = false;
    std::thread m_thread;
};

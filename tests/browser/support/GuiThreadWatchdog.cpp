/*
 * A QTimer on the GUI thread stamps m_lastBeat each second. A watcher thread wakes each second
 * and, once the stamp is older than m_limit, prints every thread's stack and exits the process.
 * The destructor sets m_stopping under the mutex and joins the watcher.
 */
#include "GuiThreadWatchdog.h"

#include <cstdio>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include <QtTest>

namespace {

constexpr std::chrono::seconds BeatPeriod{1};

// Every thread's stack as gdb (a child of ours, given a minute at most) prints it, one
// entry a thread, the first thread's (the GUI thread's) first; empty when gdb cannot look.
std::vector<std::string> everyStack()
{
    // gdb is a descendant of this process, not an ancestor, so under a restricted ptrace scope it
    // can attach only with this permission.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string command = "timeout 60 gdb -p " + std::to_string(getpid()) +
                                " -batch -nx -ex 'thread apply all bt' </dev/null 2>/dev/null";
    std::fflush(stderr);
    std::string output;
    if (FILE* gdb = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0)
            output.append(buffer, n);
        pclose(gdb);
    }
    std::vector<std::string> threads;
    // Each thread's entry starts at "\nThread "; its text runs from after that newline to the next
    // such marker, or to the end of the output.
    for (size_t at = output.find("\nThread "); at != std::string::npos;) {
        const size_t next = output.find("\nThread ", at + 1);
        std::string stack = output.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (stack.compare(0, 9, "Thread 1 ") == 0)
            threads.insert(threads.begin(), std::move(stack));
        else
            threads.push_back(std::move(stack));
        at = next;
    }
    // With no "Thread 1 " entry the GUI thread cannot be named, so an empty list is returned, as
    // when gdb failed.
    if (!threads.empty() && threads.front().compare(0, 9, "Thread 1 ") != 0)
        threads.clear();
    return threads;
}

}

GuiThreadWatchdog::GuiThreadWatchdog(const QByteArray& suspect, std::chrono::seconds limit, KnownHang isKnownHang)
    : m_suspect(suspect)
    , m_limit(limit)
    , m_isKnownHang(std::move(isKnownHang))
    , m_lastBeat(std::chrono::steady_clock::now())
{
    // Runs on the GUI thread, so the stamp stops moving whenever that thread is blocked.
    QObject::connect(&m_beat, &QTimer::timeout, [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastBeat = std::chrono::steady_clock::now();
    });
    m_beat.start(std::chrono::duration_cast<std::chrono::milliseconds>(BeatPeriod));
    m_thread = std::thread(&GuiThreadWatchdog::watch, this);
}

GuiThreadWatchdog::~GuiThreadWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void GuiThreadWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate makes wait_for return true on stop; a false return means a period passed, so
    // the age check runs.
    while (!m_wake.wait_for(lock, BeatPeriod, [this] { return m_stopping; })) {
        // With a 30 s limit and a last beat at t=10 s, the check at t=41 s fails.
        if (std::chrono::steady_clock::now() - m_lastBeat > m_limit)
            fail();
    }
}

void GuiThreadWatchdog::fail()
{
    const char* test = QTest::currentTestFunction();
    const char* row = QTest::currentDataTag();
    const std::vector<std::string> stacks = everyStack();
    // A hang counts as known only when a callback exists and gdb produced stacks.
    const bool known = m_isKnownHang && !stacks.empty()
                       && m_isKnownHang(stacks.front(), std::vector<std::string>(stacks.begin() + 1, stacks.end()));
    std::fprintf(stderr, "%s: %s(%s) The GUI thread has not answered for %lld s: %s.%s Every thread's stack follows.\n",
                 known ? "SKIP   " : "FAIL!  ", test ? test : "?", row ? row : "",
                 static_cast<long long>(m_limit.count()), m_suspect.constData(),
                 known ? " The stacks show that hang, outside this program's code; the test cannot go on." : "");
    if (stacks.empty())
        std::fputs("(no stacks: gdb could not look at the process)\n", stderr);
    for (const std::string& stack : stacks)
        std::fprintf(stderr, "%s\n", stack.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    // _exit skips destructors and atexit handlers, which could wait on the stuck GUI thread.
    _exit(known ? KnownHangStatus : 1);
}

#include "GuiThreadWatchdog.h"

#include <cstdio>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include <QtTest>

namespace {

constexpr std::chrono::seconds BeatPeriod{1};

// gdb, a child of ours, may look at us; it is given a minute at most.
void printEveryStack()
{
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string command = "timeout 60 gdb -p " + std::to_string(getpid()) +
                                " -batch -nx -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
    std::fflush(stderr);
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "(no stacks: gdb could not look at the process)\n");
}

}

GuiThreadWatchdog::GuiThreadWatchdog(const QByteArray& suspect, std::chrono::seconds limit)
    : m_suspect(suspect)
    , m_limit(limit)
    , m_lastBeat(std::chrono::steady_clock::now())
{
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
    while (!m_wake.wait_for(lock, BeatPeriod, [this] { return m_stopping; })) {
        if (std::chrono::steady_clock::now() - m_lastBeat > m_limit)
            fail();
    }
}

void GuiThreadWatchdog::fail()
{
    const char* test = QTest::currentTestFunction();
    const char* row = QTest::currentDataTag();
    std::fprintf(stderr, "FAIL!  : %s(%s) The GUI thread has not answered for %lld s: %s. Every thread's stack follows.\n",
                 test ? test : "?", row ? row : "", static_cast<long long>(m_limit.count()), m_suspect.constData());
    printEveryStack();
    std::fflush(stderr);
    std::fflush(stdout);
    _exit(1);
}

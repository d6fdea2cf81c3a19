/*
 * Turns end signals into Qt signals: a handler writes each signal number into a non-blocking pipe,
 * and a socket notifier drains it on the GUI thread. The first end signal also arms an alarm whose
 * handler prints a notice and exits at once with StopOverranExitCode. The constructor stores the
 * deadline and installs the alarm handler before the end-signal handlers, since those read the
 * deadline and arm the alarm.
 */
#include "SessionEnd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QtDebug>

namespace {

constexpr int EndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handlers and read by the GUI thread; never closed, as the handlers stay.
int signalPipe[2] = {-1, -1};
// Read inside the handler, so it is set before any handler is installed.
unsigned stopDeadline = 0;
std::atomic<bool> endRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

extern "C" void onEndSignal(int signalNumber)
{
    // write may change errno, and the interrupted code may be about to read it.
    const int savedErrno = errno;
    // exchange lets only the first signal arm the alarm, so later ones never push the deadline
    // back; a deadline of 0 arms none.
    if (!endRequested.exchange(true))
        alarm(stopDeadline);
    // A full pipe drops the byte: the signals it already holds end the program as well.
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

extern "C" void onStopDeadline(int)
{
    static const char message[] = "The program did not end in time after the end signal: ending it now\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    // _exit skips destructors and atexit work, which could be what hangs; write and _exit may be
    // called from a signal handler.
    _exit(SessionEnd::StopOverranExitCode);
}

void handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // SA_RESTART resumes system calls the signal interrupts; the mask blocks every end signal
    // while a handler runs, so handlers do not nest.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int blocked : EndSignals)
        sigaddset(&action.sa_mask, blocked);
    sigaction(signalNumber, &action, nullptr);
}

}

SessionEnd::SessionEnd(unsigned stopDeadlineSeconds, QObject* parent)
    : QObject(parent)
{
    Q_ASSERT(signalPipe[0] < 0);
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "No pipe for the end signals: they end the program uncleanly" << strerror(errno);
        // Without the pipe no handler is installed, so the signals keep their default action.
        return;
    }
    stopDeadline = stopDeadlineSeconds;
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SessionEnd::readSignals);
    handle(SIGALRM, onStopDeadline);
    for (int signalNumber : EndSignals)
        handle(signalNumber, onEndSignal);
}

SessionEnd::~SessionEnd() = default;

void SessionEnd::readSignals()
{
    unsigned char bytes[16];
    ssize_t got = 0;
    // The pipe is non-blocking, so read returns -1 once drained and the loop ends without blocking
    // the GUI thread.
    while ((got = read(signalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            emit requested(bytes[i]);
    }
}

#include "Log.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Lines wait here for the writer thread, so a slow reader of standard output (a pipe
// nobody drains, a terminal on hold) never holds up the thread that logs. When this much
// text waits, further lines are dropped and counted instead.
constexpr size_t MaxQueuedBytes = 1 << 20;
// A pipe that poll() finds writable has room for this much: a write of it never blocks
// (all our writes to the output are made one at a time). A terminal put on hold may still
// hold one such write; the waits of a flush, the exit and an abort are bounded anyway.
constexpr size_t MaxWrite = PIPE_BUF;
// While the output takes nothing, the writer thread lets a flush, the exit or an abort
// have it this often.
constexpr int StalledCheckMs = 100;
// A flush, the exit and an abort wait this long for the writer thread to let go of the
// output, and write for this long in all: an abort must not turn into a hang, nor may a
// stalled reader keep the process from ending.
constexpr auto OutputWait = std::chrono::seconds(1);
constexpr auto FinalWriteTime = std::chrono::seconds(3);
// Lines logged this soon after one that found the writer thread idle go out with it, up to
// this much text: a wake of the writer thread for every line would cost the thread that
// logs a system call and a switch each.
constexpr auto BatchDelay = std::chrono::milliseconds(20);
constexpr size_t BatchBytes = 64 * 1024;

// One write of at most MaxWrite bytes to standard output once it takes more within
// `timeoutMs`: the bytes written, 0 when it took none in time, -1 when the output is gone
// (closed, or its reader went away). Never stdio: its lock and buffer have no time limit.
ssize_t writeSome(const char* data, size_t size, int timeoutMs)
{
    pollfd output {STDOUT_FILENO, POLLOUT, 0};
    const int ready = poll(&output, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    if (output.revents & POLLNVAL)
        return -1;
    // A piece ends at a line's end where one fits: a pipe takes a piece of at most
    // PIPE_BUF bytes whole, so a line written beside a stalled writer's never tears.
    size_t piece = size;
    if (piece > MaxWrite) {
        const void* lastEnd = memrchr(data, '\n', MaxWrite);
        piece = lastEnd ? static_cast<size_t>(static_cast<const char*>(lastEnd) - data) + 1 : MaxWrite;
    }
    const ssize_t n = write(STDOUT_FILENO, data, piece);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return n;
}

struct Written
{
    size_t bytes = 0;
    bool gone = false;   // the output failed: nothing more can be written
};

Written writeAll(const std::string& text, Clock::time_point deadline)
{
    Written written;
    while (written.bytes < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        const ssize_t n = writeSome(text.data() + written.bytes, text.size() - written.bytes, static_cast<int>(left));
        if (n < 0) {
            written.gone = true;
            break;
        }
        written.bytes += static_cast<size_t>(n);
    }
    return written;
}

// The output goes to one writer at a time, the writer thread or a flush (or the exit or
// an abort), so lines stay whole and in order. The writer thread writes in short steps
// and lets a waiting flush go first; a flush writes for a bounded time and leaves what the
// reader did not take at the head of what waits.
class Writer
{
public:
    Writer() { std::thread([this] { run(); }).detach(); }

    void queue(const char* prefix, const std::string& message)
    {
        const size_t prefixSize = std::strlen(prefix);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool wasIdle = !hasWaiting();
            if (waitingBytes() + prefixSize + message.size() + 1 > MaxQueuedBytes) {
                ++m_dropped;
            } else {
                m_queue.append(prefix, prefixSize);
                m_queue += message;
                m_queue += '\n';
            }
            if (!wasIdle && !(m_batching && m_queue.size() >= BatchBytes))
                return;   // the writer was woken already, or gathers more
        }
        m_wake.notify_one();
    }

    // Writes what waits and then `last`, after any step the writer thread is making.
    // False when the output did not take it all in time: what it did not take then stays
    // first in line for the writer thread.
    bool writeOut(const std::string& last)
    {
        const auto start = Clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiters;
        const bool owned = m_idle.wait_until(lock, start + OutputWait, [this] { return !m_busy; });
        --m_waiters;
        if (!owned) {
            // The writer thread is stuck in a write: what waits cannot go first.
            lock.unlock();
            m_wake.notify_one();
            writeAll(last, start + FinalWriteTime);
            return false;
        }
        std::string text = takeWaiting();
        text += last;
        m_busy = true;
        lock.unlock();
        const Written written = writeAll(text, start + FinalWriteTime);
        const bool complete = written.bytes == text.size();
        lock.lock();
        m_busy = false;
        if (!complete && !written.gone) {
            text.erase(0, written.bytes);
            m_out.swap(text);   // empty while this writer had the output
        }
        lock.unlock();
        m_wake.notify_one();
        m_idle.notify_all();
        return complete;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool gathered = false;
        for (;;) {
            m_wake.wait(lock, [this] { return !m_busy && m_waiters == 0 && hasWaiting(); });
            if (!gathered && m_outHead == m_out.size() && m_queue.size() < BatchBytes) {
                m_batching = true;
                m_wake.wait_for(lock, BatchDelay, [this] { return m_waiters != 0 || m_queue.size() >= BatchBytes; });
                m_batching = false;
                gathered = true;
                continue;
            }
            gathered = false;
            if (m_outHead == m_out.size()) {
                std::string().swap(m_out);   // a burst's buffer is not kept
                m_outHead = 0;
                m_out.swap(m_queue);
                m_out += droppedNote();
            }
            m_busy = true;
            const char* data = m_out.data() + m_outHead;
            const size_t size = m_out.size() - m_outHead;
            lock.unlock();
            const ssize_t n = writeSome(data, size, StalledCheckMs);
            lock.lock();
            m_busy = false;
            if (n < 0)
                m_outHead = m_out.size();   // nobody can read it
            else
                m_outHead += static_cast<size_t>(n);
            if (m_waiters != 0)
                m_idle.notify_all();
        }
    }

    // With m_mutex held.
    size_t waitingBytes() const { return m_out.size() - m_outHead + m_queue.size(); }
    bool hasWaiting() const { return waitingBytes() != 0 || m_dropped != 0; }

    std::string droppedNote()
    {
        if (m_dropped == 0)
            return {};
        const std::string note = "LOG_WARN: " + std::to_string(m_dropped)
                                 + " log lines dropped: the output was not read in time\n";
        m_dropped = 0;
        return note;
    }

    // With m_mutex held and nobody writing: everything that waits, in order.
    std::string takeWaiting()
    {
        std::string text = m_out.substr(m_outHead);
        text += m_queue;
        text += droppedNote();
        std::string().swap(m_out);
        std::string().swap(m_queue);
        m_outHead = 0;
        return text;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;   // the writer thread
    std::condition_variable m_idle;   // flushes waiting for the output
    // Lines not yet handed to the writer thread.
    std::string m_queue;
    unsigned long long m_dropped = 0;
    bool m_batching = false;   // the writer thread gathers lines for BatchDelay
    // What the writer thread is writing; its first m_outHead bytes are written.
    std::string m_out;
    size_t m_outHead = 0;
    // A writer has the output; m_out is then touched by it alone.
    bool m_busy = false;
    unsigned m_waiters = 0;
};

// Never destroyed: threads may log while the process exits; what waits then is written
// by the exit handler.
Writer& writer()
{
    static Writer* instance = [] {
        auto* created = new Writer();
        std::atexit([] { writer().writeOut({}); });
        return created;
    }();
    return *instance;
}
} // namespace

namespace Log
{
const char* prefix(Level level)
{
    switch (level) {
    case Level::Trace: return "LOG_TRACE: ";
    case Level::Debug: return "LOG_DEBUG: ";
    case Level::Info: return "LOG_INFO: ";
    case Level::Warn: return "LOG_WARN: ";
    case Level::Error: return "LOG_ERROR: ";
    case Level::Fatal: return "LOG_FATAL: ";
    }
    return "LOG_INFO: ";
}

void write(Level level, const std::string& message)
{
    writer().queue(prefix(level), message);
}

bool flush()
{
    return writer().writeOut({});
}

std::string quote(const char* data, size_t size)
{
    const size_t shown = size < MaxQuoted ? size : MaxQuoted;
    std::string text(data, shown);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '.';
    }
    if (shown < size)
        text += "... (" + std::to_string(size) + " bytes)";
    return text;
}

bool Throttle::allow()
{
    const long long second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    if (second != m_second) {
        m_second = second;
        m_count = 0;
    }
    if (m_count >= m_perSecond) {
        ++m_leftOut;
        return false;
    }
    ++m_count;
    return true;
}

std::string Throttle::leftOut()
{
    if (m_leftOut == 0)
        return {};
    const std::string note = " (" + std::to_string(m_leftOut) + " more like it left out)";
    m_leftOut = 0;
    return note;
}

void assertFailed(const char* file, int line)
{
    writer().writeOut(std::string(prefix(Level::Fatal)) + "ASSERT " + file + ":" + std::to_string(line) + "\n");
    std::abort();
}
} // namespace Log

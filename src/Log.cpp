#include "Log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
// Lines wait here for the writer thread, so a slow reader of standard output (a pipe
// nobody drains, a terminal on hold) never holds up the thread that logs. When this much
// text waits, further lines are dropped and counted instead.
constexpr size_t MaxQueuedBytes = 1 << 20;

class Writer
{
public:
    Writer() { std::thread([this] { run(); }).detach(); }

    void queue(const char* prefix, const std::string& message)
    {
        const size_t prefixSize = std::strlen(prefix);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.size() + prefixSize + message.size() + 1 > MaxQueuedBytes) {
                ++m_dropped;
                return;
            }
            const bool wasEmpty = m_queue.empty();
            m_queue.append(prefix, prefixSize);
            m_queue += message;
            m_queue += '\n';
            if (!wasEmpty)
                return;   // the writer was woken already
        }
        m_wake.notify_one();
    }

    // Writes what waits, after any batch the writer thread is writing.
    void drain()
    {
        std::lock_guard<std::timed_mutex> output(m_outputMutex);
        writeBatch();
    }

    // For the last line before an abort: nothing may be left behind in the queue.
    // It waits a while for a batch being written to a stalled reader, and then goes ahead:
    // an abort must not turn into a hang.
    void writeNow(const char* prefix, const std::string& message)
    {
        std::unique_lock<std::timed_mutex> output(m_outputMutex, std::chrono::seconds(2));
        if (output.owns_lock())
            writeBatch();
        writeText(std::string(prefix) + message + "\n");
    }

private:
    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_dropped != 0; });
            }
            drain();
        }
    }

    // With the output lock held: one write of prefix, message and line end per line, so
    // lines from several threads never interleave.
    void writeBatch()
    {
        std::string batch;
        unsigned long long dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            batch.swap(m_queue);
            std::swap(dropped, m_dropped);
        }
        if (dropped != 0)
            batch += "LOG_WARN: " + std::to_string(dropped) + " log lines dropped: the output was not read in time\n";
        writeText(batch);
    }

    static void writeText(const std::string& text)
    {
        if (text.empty())
            return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::string m_queue;
    unsigned long long m_dropped = 0;
    // Held while a batch is written.
    std::timed_mutex m_outputMutex;
};

// Never destroyed: threads may log while the process exits; what waits then is written
// by the exit handler.
Writer& writer()
{
    static Writer* instance = [] {
        auto* created = new Writer();
        std::atexit([] { writer().drain(); });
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

void flush()
{
    writer().drain();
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
    writer().writeNow(prefix(Level::Fatal), std::string("ASSERT ") + file + ":" + std::to_string(line));
    std::abort();
}
} // namespace Log

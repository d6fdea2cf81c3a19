#pragma once

#include <cstddef>
#include <sstream>
#include <string>

// The engine's log: one line per message on standard output, prefixed by its level
// ("LOG_INFO: ..."). A writer thread writes the lines, so logging never waits for the
// reader of the output; lines that find the queue full are dropped and their number is
// logged. Lines from several threads never interleave. A failed assertion and the exit
// write what waits for a few seconds at most, so a stalled reader cannot hang them.
namespace Log
{
enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

const char* prefix(Level level);
void write(Level level, const std::string& message);
// Returns once every line logged before the call is written, or false after a few seconds
// when the output does not take them (a stalled reader); they are written later then.
bool flush();
// Writes "LOG_FATAL: ASSERT <file>:<line>" and aborts the process.
[[noreturn]] void assertFailed(const char* file, int line);

// Bytes from outside, as a log line may quote them: at most MaxQuoted of them, control
// bytes shown as '.', and the full size when they were cut.
constexpr size_t MaxQuoted = 200;
std::string quote(const char* data, size_t size);
inline std::string quote(const std::string& text) { return quote(text.data(), text.size()); }

// Lets a line that strangers can trigger through at most `perSecond` times a second; the
// next line let through says how many were left out.
class Throttle
{
public:
    explicit Throttle(unsigned perSecond = 10) : m_perSecond(perSecond) {}
    bool allow();
    // " (N more like it left out)" once after lines were left out, else empty.
    std::string leftOut();

private:
    unsigned m_perSecond;
    long long m_second = -1;
    unsigned m_count = 0;
    unsigned long long m_leftOut = 0;
};
} // namespace Log

#define TAMSKEN_LOG(level, expr)                                    \
    do {                                                            \
        std::ostringstream tamsken_log_stream_;                     \
        tamsken_log_stream_ << expr;                                \
        ::Log::write(level, tamsken_log_stream_.str());             \
    } while (false)

// A line that goes through `throttle` (a Log::Throttle).
#define LOG_THROTTLED(throttle, level, expr)                               \
    do {                                                                   \
        if ((throttle).allow())                                            \
            TAMSKEN_LOG(level, expr << (throttle).leftOut());              \
    } while (false)

#define LOG_TRACE(expr) TAMSKEN_LOG(::Log::Level::Trace, expr)
#define LOG_DEBUG(expr) TAMSKEN_LOG(::Log::Level::Debug, expr)
#define LOG_INFO(expr) TAMSKEN_LOG(::Log::Level::Info, expr)
#define LOG_WARN(expr) TAMSKEN_LOG(::Log::Level::Warn, expr)
#define LOG_ERROR(expr) TAMSKEN_LOG(::Log::Level::Error, expr)
#define LOG_FATAL(expr) TAMSKEN_LOG(::Log::Level::Fatal, expr)

// A broken calling rule inside the engine: fatal line, then abort. Always on.
#define ASSERT(cond)                                    \
    do {                                                \
        if (!(cond))                                    \
            ::Log::assertFailed(__FILE__, __LINE__);    \
    } while (false)

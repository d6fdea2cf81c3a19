#include "Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildTest.h"
#include "WaitFor.h"

using namespace std::chrono_literals;

TEST(LogTest, writesOneLinePerMessageWithLevelPrefix)
{
    Log::flush();
    ::testing::internal::CaptureStdout();
    LOG_TRACE("a" << 1);
    LOG_DEBUG("b");
    LOG_INFO("c");
    LOG_WARN("d");
    LOG_ERROR("e");
    LOG_FATAL("f");
    Log::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "LOG_TRACE: a1\nLOG_DEBUG: b\nLOG_INFO: c\nLOG_WARN: d\nLOG_ERROR: e\nLOG_FATAL: f\n");
}

TEST(LogDeathTest, failedAssertWritesFatalLineAndAborts)
{
    // The fatal line goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ASSERT(1 + 1 == 3);
        },
        "LOG_FATAL: ASSERT .*LogTest.cpp:[0-9]+");
}

TEST(LogTest, quotesABoundedPrefixOfOutsideBytes)
{
    EXPECT_EQ(Log::quote("$Hello bob|"), "$Hello bob|");
    EXPECT_EQ(Log::quote(std::string("a\nLOG_FATAL: x\r\0b", 17)), "a.LOG_FATAL: x..b");
    const std::string flood(45 * 1024 * 1024, 'x');
    EXPECT_EQ(Log::quote(flood), std::string(Log::MaxQuoted, 'x') + "... (47185920 bytes)");
}

TEST(LogTest, throttledLinesComeAtMostSoOftenAndCountWhatWasLeftOut)
{
    Log::Throttle throttle(3);
    Log::flush();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100000; ++i)
        LOG_THROTTLED(throttle, Log::Level::Debug, "line " << i);
    Log::flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    // Three a second; the loop may straddle a few seconds on a slow machine.
    EXPECT_GE(lines, 3u);
    EXPECT_LE(lines, 3u * 20);
    EXPECT_EQ(out.substr(0, 36), "LOG_DEBUG: line 0\nLOG_DEBUG: line 1\n");
    if (lines > 3) {
        EXPECT_NE(out.find("more like it left out)"), std::string::npos);
    }
}

namespace
{
// Splits what was written into lines; a last piece without a line end stays a line too.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Counts the "line N" lines and adds up the dropped counts; fails on any other line, so
// a line cut or mixed with another shows.
void countLines(const std::string& text, size_t& written, size_t& dropped)
{
    static const std::regex shown("LOG_DEBUG: line [0-9]+ of a logger whose reader stalls");
    static const std::regex note("LOG_WARN: ([0-9]+) log lines dropped: the output was not read in time");
    written = 0;
    dropped = 0;
    std::smatch match;
    for (const std::string& line : linesOf(text)) {
        if (std::regex_match(line, shown))
            ++written;
        else if (std::regex_match(line, match, note))
            dropped += std::stoul(match[1]);
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
}
} // namespace

TEST(LogTest, aStalledReaderNeverHoldsUpTheLoggingThreadAndDroppedLinesAreCounted)
{
    Log::flush();
    std::fflush(stdout);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int savedStdout = dup(1);
    ASSERT_EQ(dup2(pipeFds[1], 1), 1);
    close(pipeFds[1]);

    // Nobody reads the pipe yet: the writer thread stops at its first 64 KiB.
    constexpr size_t Lines = 100000;
    auto logging = std::async(std::launch::async, [] {
        for (size_t i = 0; i < Lines; ++i)
            LOG_DEBUG("line " << i << " of a logger whose reader stalls");
    });
    const bool returned = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
    });
    logging.wait();
    EXPECT_TRUE(Log::flush());
    dup2(savedStdout, 1);   // the pipe's last writer goes: the reader sees its end
    close(savedStdout);
    reader.join();
    close(pipeFds[0]);

    EXPECT_TRUE(returned) << "logging waited for the reader";
    size_t written = 0;
    size_t dropped = 0;
    countLines(out, written, dropped);
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(written + dropped, Lines);
}

// Another writer shares the pipe (a process started with the same output): its lines come
// between two writes of ours, so each of our writes must end at a line's end.
TEST(LogTest, linesStayWholeBesideAnotherWriterOfTheSamePipe)
{
    Log::flush();
    std::fflush(stdout);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);   // one page: one write of ours fills it
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // The other writer's own open of the pipe: it never waits, the log's output does.
    const std::string writeEnd = "/proc/self/fd/" + std::to_string(pipeFds[1]);
    const int other = open(writeEnd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const int savedStdout = dup(1);
    ASSERT_EQ(dup2(pipeFds[1], 1), 1);
    close(pipeFds[1]);

    // The log keeps writing until the other writer is done, so the pipe always fills
    // again however the two writers' turns fall.
    std::atomic<bool> otherDone {false};
    size_t logged = 0;
    std::thread logging([&] {
        for (; !otherDone; ++logged)
            LOG_DEBUG("line " << logged << " beside another writer");
    });
    std::string out;
    const auto readPage = [&] {
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    };
    // Each time the log has filled the pipe, the reader takes that page and the other
    // writer writes its line at once: right after one write of ours, or the next.
    constexpr size_t OtherLines = 10;
    size_t otherWritten = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (otherWritten < OtherLines && std::chrono::steady_clock::now() < deadline) {
        readPage();
        pollfd room {other, POLLOUT, 0};
        if (!waitFor([&] { return poll(&room, 1, 0) == 0; }, 120s))
            break;
        const std::string line = "another writer's line " + std::to_string(otherWritten) + "\n";
        while (write(other, line.data(), line.size()) != static_cast<ssize_t>(line.size())
               && std::chrono::steady_clock::now() < deadline)
            readPage();
        ++otherWritten;
    }
    close(other);
    otherDone = true;
    std::thread reader([&] {
        pollfd input {pipeFds[0], POLLIN, 0};
        while (poll(&input, 1, 60000) == 1) {
            const size_t before = out.size();
            readPage();
            if (out.size() == before)
                break;   // the end: every writer has gone
        }
    });
    logging.join();
    EXPECT_TRUE(Log::flush());
    dup2(savedStdout, 1);   // the pipe's last writer goes: the reader sees its end
    close(savedStdout);
    reader.join();
    close(pipeFds[0]);

    // The log may drop lines while the pipe is full; it says how many.
    static const std::regex ours("LOG_DEBUG: line [0-9]+ beside another writer");
    static const std::regex note("LOG_WARN: ([0-9]+) log lines dropped: the output was not read in time");
    static const std::regex theirs("another writer's line [0-9]+");
    size_t oursSeen = 0;
    size_t dropped = 0;
    size_t theirsSeen = 0;
    std::vector<std::string> torn;
    std::smatch match;
    for (const std::string& line : linesOf(out)) {
        if (std::regex_match(line, ours))
            ++oursSeen;
        else if (std::regex_match(line, match, note))
            dropped += std::stoul(match[1]);
        else if (std::regex_match(line, theirs))
            ++theirsSeen;
        else
            torn.push_back(line);
    }
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn lines, the first: " << torn.front();
    EXPECT_EQ(oursSeen + dropped, logged);
    EXPECT_EQ(theirsSeen, OtherLines);
}

TEST(LogTest, aLineTooLongToQueueIsCountedWithoutWaitingForTheNextLine)
{
    Log::flush();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int savedStdout = dup(1);
    ASSERT_EQ(dup2(pipeFds[1], 1), 1);
    close(pipeFds[1]);
    std::mutex outMutex;
    std::string out;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            std::lock_guard<std::mutex> lock(outMutex);
            out.append(buffer, static_cast<size_t>(n));
        }
    });

    LOG_DEBUG(std::string(2 << 20, 'x'));
    const bool counted = waitFor([&] {
        std::lock_guard<std::mutex> lock(outMutex);
        return out.find("LOG_WARN: 1 log lines dropped") != std::string::npos;
    }, 60s);
    dup2(savedStdout, 1);
    close(savedStdout);
    reader.join();
    close(pipeFds[0]);
    EXPECT_TRUE(counted) << out;
}

TEST(LogTest, linesFromSeveralThreadsStayWhole)
{
    Log::flush();
    ::testing::internal::CaptureStdout();
    constexpr size_t Threads = 4;
    constexpr size_t PerThread = 2000;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < Threads; ++t) {
        threads.emplace_back([] {
            for (size_t i = 0; i < PerThread; ++i)
                LOG_DEBUG("line " << i << " of a logger whose reader stalls");
        });
    }
    for (auto& thread : threads)
        thread.join();
    Log::flush();
    size_t written = 0;
    size_t dropped = 0;
    countLines(::testing::internal::GetCapturedStdout(), written, dropped);
    EXPECT_EQ(written, Threads * PerThread);
    EXPECT_EQ(dropped, 0u);
}

namespace
{
// The child's mode: "assert", "exit" or "flush" on an output nobody reads, "read" on one
// that is read.
constexpr const char* ChildModeVariable = "QUARN_LOG_CHILD";
// The descriptor the child is handed (startChildTest): its log's output.
constexpr int ChildOutputFd = 3;
constexpr int ChildLines = 10000;
} // namespace

// Runs only as the child of the tests below: logs to the descriptor it was handed and ends
// as its mode says. Unless the output is read, it first logs until the writer thread has
// filled the pipe and waits for a reader that never comes.
TEST(LogChild, logsAndEndsAsTold)
{
    const char* variable = std::getenv(ChildModeVariable);
    if (!variable)
        GTEST_SKIP() << "runs only as a child of the LogTest output tests";
    const std::string mode = variable;
    // Nothing of the test framework's may stay in stdio's buffer for the exit to write.
    std::fflush(stdout);
    if (dup2(ChildOutputFd, STDOUT_FILENO) != STDOUT_FILENO)
        _exit(2);
    close(ChildOutputFd);

    if (mode == "read") {
        for (int i = 0; i < ChildLines; ++i)
            LOG_DEBUG("line " << i << " before the assert");
        ASSERT(1 + 1 == 3);
    }

    const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (capacity <= 0)
        _exit(2);
    for (int i = 0, logged = 0; logged < 2 * capacity; ++i, logged += 40)
        LOG_DEBUG("line " << i << " for a pipe nobody reads");
    pollfd output {STDOUT_FILENO, POLLOUT, 0};
    if (!waitFor([&] { return poll(&output, 1, 0) == 0; }, 60s))
        _exit(2);

    if (mode == "assert")
        ASSERT(1 + 1 == 3);
    if (mode == "exit")
        std::exit(0);
    if (mode == "flush")
        _exit(Log::flush() ? 4 : 3);
    _exit(2);
}

TEST(LogTest, aStalledReaderHoldsUpNeitherAnAbortNorTheExitNorAFlush)
{
    struct Case
    {
        const char* mode;
        const char* end;
    };
    const Case cases[] = {
        {"assert", "signal 6"},
        {"exit", "exit 0"},
        {"flush", "exit 3"},   // the flush gave up and said so
    };
    struct Child
    {
        pid_t pid = -1;
        int output = -1;   // the read end, kept open and never read
    };
    std::vector<Child> children;
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        children.push_back({startChildTest("LogChild.*", {std::string(ChildModeVariable) + "=" + c.mode}, fds[1]), fds[0]});
        close(fds[1]);
    }
    // One deadline for all: hung children fail the test in one minute, not three.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (size_t i = 0; i < children.size(); ++i) {
        ASSERT_GT(children[i].pid, 0);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(waitForChild(children[i].pid, left), cases[i].end) << cases[i].mode;
        close(children[i].output);
    }
}

TEST(LogTest, theFatalLineOfAFailedAssertComesAfterEverythingLoggedBeforeIt)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = startChildTest("LogChild.*", {std::string(ChildModeVariable) + "=read"}, fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    std::string out;
    char buffer[65536];
    pollfd input {fds[0], POLLIN, 0};
    for (ssize_t n = 1; n > 0 && poll(&input, 1, 60000) == 1;) {
        n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    EXPECT_EQ(waitForChild(pid, 60s), "signal 6");

    const std::vector<std::string> lines = linesOf(out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(ChildLines) + 1) << out.substr(0, 200);
    for (int i = 0; i < ChildLines; ++i)
        ASSERT_EQ(lines[i], "LOG_DEBUG: line " + std::to_string(i) + " before the assert");
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("LOG_FATAL: ASSERT .*LogTest.cpp:[0-9]+"))) << lines.back();
    EXPECT_EQ(out.back(), '\n');
}

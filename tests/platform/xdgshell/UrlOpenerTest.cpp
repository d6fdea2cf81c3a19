// xdg-open as UrlOpener runs it: a stand-in first on PATH that exits, fails, waits to be
// let go or never returns, as the generic xdg-open does while the handler it started keeps
// running.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "UrlOpener.h"
#include "WaitFor.h"

namespace {

class UrlOpenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string stub = m_sandbox.writeFile("bin/xdg-open",
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "  hang:*) echo $$ >> \"$XDG_OPEN_PID\"; exec sleep 600 </dev/null >/dev/null 2>&1 ;;\n"
            "  fail:*) exit 3 ;;\n"
            "  held:*) echo start >> \"$XDG_OPEN_LOG\"\n"
            "    while [ ! -e \"$XDG_OPEN_RELEASE\" ]; do sleep 0.02; done\n"
            "    echo end >> \"$XDG_OPEN_LOG\"; exit 0 ;;\n"
            "esac\n"
            "exit 0\n");
        chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "/usr/bin:/bin";
        setenv("PATH", (m_sandbox.path() + "/bin:" + m_oldPath).c_str(), 1);
        m_pidFile = m_sandbox.path() + "/xdg-open.pid";
        setenv("XDG_OPEN_PID", m_pidFile.c_str(), 1);
        m_log = m_sandbox.path() + "/xdg-open.log";
        setenv("XDG_OPEN_LOG", m_log.c_str(), 1);
        m_release = m_sandbox.path() + "/release";
        setenv("XDG_OPEN_RELEASE", m_release.c_str(), 1);
    }

    void TearDown() override
    {
        release();
        const std::vector<pid_t> pids = hangingPids();
        for (const pid_t pid : pids)
            kill(pid, SIGKILL);
        // Dead before the next test: an opener that outlived its wait keeps its place until
        // it can be reaped, and the places are shared by the whole process.
        waitFor([&] {
            return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
                const char state = processState(pid);
                return state == 'Z' || state == 0;
            });
        }, std::chrono::seconds(60));
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    std::vector<pid_t> hangingPids() const
    {
        std::vector<pid_t> pids;
        std::ifstream in(m_pidFile);
        for (pid_t pid = 0; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    pid_t hangingPid() const
    {
        const std::vector<pid_t> pids = hangingPids();
        return pids.empty() ? 0 : pids.front();
    }

    // Lets every "held:" xdg-open exit with status 0.
    void release() const { std::ofstream(m_release).put('\n'); }

    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    size_t started() const
    {
        const std::vector<std::string> lines = logLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "start"));
    }

    // The state letter of /proc/<pid>/stat; 0 when the process is gone (reaped).
    static char processState(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos || line.rfind(')') + 2 >= line.size())
            return 0;
        return line[line.rfind(')') + 2];
    }

    Sandbox m_sandbox;
    std::string m_oldPath;
    std::string m_pidFile;
    std::string m_log;
    std::string m_release;
};

TEST_F(UrlOpenerTest, reportsTheExitStatus)
{
    EXPECT_TRUE(UrlOpener::open("magnet:?xt=1"));
    // A wait no loaded machine outlasts: one still running would count as opened.
    EXPECT_FALSE(UrlOpener::open("fail:x", std::chrono::minutes(2)));
}

TEST_F(UrlOpenerTest, anXdgOpenThatDoesNotReturnIsWaitedForAWhileAndReapedLater)
{
    auto opened = std::async(std::launch::async, [] { return UrlOpener::open("hang:x", std::chrono::milliseconds(50)); });
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let the call return before failing, so the test ends.
        ASSERT_TRUE(waitFor([&] { return hangingPid() != 0; }));
        kill(hangingPid(), SIGKILL);
        FAIL() << "open() waited for an xdg-open that did not return";
    }
    // Still running: the handler it runs has the link.
    EXPECT_TRUE(opened.get());

    // Once it ends, the next call reaps it: no zombie is left in the host process.
    ASSERT_TRUE(waitFor([&] { return hangingPid() != 0; }));
    const pid_t pid = hangingPid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    std::remove(m_pidFile.c_str());
    ASSERT_TRUE(waitFor([&] { return processState(pid) == 'Z'; }));
    EXPECT_TRUE(UrlOpener::open("magnet:?xt=2"));
    EXPECT_EQ(processState(pid), 0);
}

TEST_F(UrlOpenerTest, startsEveryLinkBeforeWaitingAndRunsAtMostSixteenAtOnce)
{
    const std::vector<std::string> links(20, "held:x");
    // A wait no test reaches: every xdg-open ends because it is let go.
    auto opened = std::async(std::launch::async, [&] { return UrlOpener::openAll(links, std::chrono::minutes(10)); });
    const bool allPlacesTaken = waitFor([&] { return started() >= UrlOpener::MaxRunning; }, std::chrono::seconds(60));
    release();
    ASSERT_TRUE(allPlacesTaken) << "only " << started() << " xdg-open started before the first was waited for";
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(opened.get(), std::vector<bool>(links.size(), true));

    // The last four waited for places: never more than sixteen ran at once.
    size_t running = 0;
    size_t most = 0;
    for (const std::string& line : logLines()) {
        running = line == "start" ? running + 1 : running - 1;
        most = std::max(most, running);
    }
    EXPECT_EQ(started(), links.size());
    EXPECT_EQ(most, UrlOpener::MaxRunning);
}

TEST_F(UrlOpenerTest, eachLinkOfAListGetsTheOutcomeOfItsOwnOpener)
{
    const std::vector<std::string> links{"held:1", "fail:2", "held:3", "magnet:?xt=4", "held:5"};
    // A wait no test reaches: the held ones end once all three have started.
    auto opened = std::async(std::launch::async, [&] { return UrlOpener::openAll(links, std::chrono::minutes(10)); });
    const bool allStarted = waitFor([&] { return started() == 3; }, std::chrono::seconds(60));
    release();
    ASSERT_TRUE(allStarted);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(opened.get(), (std::vector<bool>{true, false, true, true, true}));
}

TEST_F(UrlOpenerTest, opensNothingWhileOpenersThatOutlivedTheirWaitHoldEveryPlace)
{
    const std::vector<std::string> hanging(UrlOpener::MaxRunning, "hang:x");
    EXPECT_EQ(UrlOpener::openAll(hanging, std::chrono::milliseconds(50)), std::vector<bool>(hanging.size(), true));
    ASSERT_TRUE(waitFor([&] { return hangingPids().size() == UrlOpener::MaxRunning; }));
    // Refused at once: those places may never free up.
    EXPECT_TRUE(returnsWithin([] { EXPECT_FALSE(UrlOpener::open("magnet:?xt=1", std::chrono::seconds(40))); },
                              std::chrono::seconds(20)));

    for (const pid_t pid : hangingPids())
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    const std::vector<pid_t> pids = hangingPids();
    std::remove(m_pidFile.c_str());
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return processState(pid) == 'Z'; });
    }));
    EXPECT_TRUE(UrlOpener::open("magnet:?xt=2"));
}

}

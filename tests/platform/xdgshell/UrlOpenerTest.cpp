// xdg-open as UrlOpener runs it: a stand-in first on PATH that exits, fails or never
// returns, as the generic xdg-open does while the handler it started keeps running.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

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
            "  hang:*) echo $$ > \"$XDG_OPEN_PID\"; exec sleep 600 ;;\n"
            "  fail:*) exit 3 ;;\n"
            "esac\n"
            "exit 0\n");
        chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "/usr/bin:/bin";
        setenv("PATH", (m_sandbox.path() + "/bin:" + m_oldPath).c_str(), 1);
        m_pidFile = m_sandbox.path() + "/xdg-open.pid";
        setenv("XDG_OPEN_PID", m_pidFile.c_str(), 1);
    }

    void TearDown() override
    {
        if (const pid_t pid = hangingPid())
            kill(pid, SIGKILL);
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    pid_t hangingPid() const
    {
        pid_t pid = 0;
        std::ifstream(m_pidFile) >> pid;
        return pid;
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

}

#include "UrlOpener.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr std::chrono::milliseconds PollInterval{20};

// xdg-open processes that outlived their wait: reaped by later calls, so that none stays
// a zombie in the host process for longer than it takes the next link to come.
std::mutex outlivingMutex;
std::vector<pid_t> outliving;

// Under outlivingMutex.
void reapOutliving()
{
    outliving.erase(std::remove_if(outliving.begin(), outliving.end(),
                                   [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                    outliving.end());
}

}

bool UrlOpener::open(const std::string& link, std::chrono::milliseconds wait)
{
    {
        const std::lock_guard<std::mutex> lock(outlivingMutex);
        reapOutliving();
        if (outliving.size() >= MaxOutliving)
            return false;
    }
    // The link is one argument of its own: nothing in it is ever read by a shell.
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(PollInterval);
    }
    const std::lock_guard<std::mutex> lock(outlivingMutex);
    outliving.push_back(pid);
    return true;
}

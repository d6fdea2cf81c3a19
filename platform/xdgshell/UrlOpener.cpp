#include "UrlOpener.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr std::chrono::milliseconds PollInterval{20};

// The places of MaxRunning. xdg-open processes that outlived their wait are reaped by
// later calls, so that none stays a zombie in the host process for longer than it takes
// the next link to come.
std::mutex placesMutex;
size_t waitedFor = 0;
std::vector<pid_t> outliving;

// Under placesMutex.
void reapOutliving()
{
    outliving.erase(std::remove_if(outliving.begin(), outliving.end(),
                                   [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                    outliving.end());
}

enum class Place { Taken, Busy, None };

// Busy: every place is held, but one held by a waited-for xdg-open frees up by its
// caller's deadline. None: only those that outlived their wait hold them, maybe for good.
Place takePlace()
{
    const std::lock_guard<std::mutex> lock(placesMutex);
    reapOutliving();
    if (waitedFor + outliving.size() < UrlOpener::MaxRunning) {
        ++waitedFor;
        return Place::Taken;
    }
    return waitedFor > 0 ? Place::Busy : Place::None;
}

void releasePlace()
{
    const std::lock_guard<std::mutex> lock(placesMutex);
    --waitedFor;
}

// 0 when it cannot be started. The link is one argument of its own: nothing in it is
// ever read by a shell.
pid_t spawnOpener(const std::string& link)
{
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return 0;
    return pid;
}

}

std::vector<bool> UrlOpener::openAll(const std::vector<std::string>& links, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<bool> opened(links.size(), false);
    std::vector<std::pair<size_t, pid_t>> running;   // link index, xdg-open
    size_t next = 0;
    for (;;) {
        while (next < links.size()) {
            const Place place = takePlace();
            if (place == Place::None)
                next = links.size();   // the rest are not opened
            if (place != Place::Taken)
                break;
            if (const pid_t pid = spawnOpener(links[next]))
                running.emplace_back(next, pid);
            else
                releasePlace();
            ++next;
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            const pid_t done = waitpid(it->second, &status, WNOHANG);
            if (done == 0 || (done < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            opened[it->first] = done == it->second && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            releasePlace();
            it = running.erase(it);
        }
        if ((next == links.size() && running.empty()) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(PollInterval);
    }
    const std::lock_guard<std::mutex> lock(placesMutex);
    for (const auto& [index, pid] : running) {
        opened[index] = true;
        outliving.push_back(pid);
        --waitedFor;
    }
    return opened;
}

bool UrlOpener::open(const std::string& link, std::chrono::milliseconds wait)
{
    return openAll({link}, wait).front();
}

#include "UrlOpener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

bool UrlOpener::open(const std::string& link)
{
    // The link is one argument of its own: nothing in it is ever read by a shell.
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

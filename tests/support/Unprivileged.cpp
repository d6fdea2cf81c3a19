/*
 * Runs a check with ordinary permissions: as root it forks a child that drops to the Nobody ids,
 * and it gives test folders to that user so the child can write there.
 */
#include "Unprivileged.h"

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr uid_t Nobody = 65534;

int chownEntry(const char* path, const struct stat*, int, FTW*)
{
    return lchown(path, Nobody, Nobody) == 0 ? 0 : -1;
}
} // namespace

int runUnprivileged(const std::function<int()>& check)
{
    if (geteuid() != 0)
        return check();
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, since once the user id is dropped, setgid is no longer permitted.
        if (setgid(Nobody) != 0 || setuid(Nobody) != 0)
            _exit(CannotDropPrivileges);
        _exit(check());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

void handToUnprivileged(const std::string& path)
{
    if (geteuid() == 0)
        nftw(path.c_str(), chownEntry, 16, FTW_PHYS);
}

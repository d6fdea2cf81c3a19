#include "ChildTest.h"

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WaitFor.h"

pid_t startChildTest(const std::string& filter, const std::vector<std::string>& variables, int handOver)
{
    // Everything the child needs is made before the fork: between fork and exec only
    // async-signal-safe calls are allowed (other threads may hold the heap's locks).
    std::vector<std::string> environment = variables;
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filterArgument = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filterArgument.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 onto itself would keep the close-on-exec flag.
        if (handOver == 3 ? fcntl(3, F_SETFD, 0) != 0 : handOver != -1 && dup2(handOver, 3) != 3)
            _exit(127);
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

std::string waitForChild(pid_t pid, std::chrono::milliseconds deadline)
{
    int status = 0;
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return "still running";
    }
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

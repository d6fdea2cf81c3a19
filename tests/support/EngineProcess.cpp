/*
 * Runs an engine as a child copy of the test program, waits for its api.txt or its end, and sends
 * it HTTP requests. EngineProcess owns the child's id: kill, a finished waitForExit and a
 * waitForApi that sees the child end each reap it and set the id to -1, so the destructor's kill
 * does nothing afterwards.
 */
#include "EngineProcess.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildTest.h"
#include "LoopbackSocket.h"
#include "WaitFor.h"

std::string httpGet(uint16_t port, const std::string& target)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    // recv gives up after five seconds, so a silent engine ends the loop with whatever came so
    // far.
    const timeval limit {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // The engine keeps the connection open: the answer ends where its length says.
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
            const size_t head = answer.find("\r\n\r\n");
            const size_t length = answer.find("Content-Length: ");
            // The answer is whole once the body after the blank line is as long as Content-Length
            // says: a blank line found at 40 with a length of 12 needs 56 bytes.
            if (head != std::string::npos && length != std::string::npos && length < head
                && answer.size() >= head + 4 + std::stoul(answer.substr(length + 16)))
                break;
        }
    }
    close(fd);
    return answer;
}

EngineProcess::EngineProcess(const std::string& filter, const std::vector<std::string>& variables)
{
    m_pid = startChildTest(filter, variables);
}

void EngineProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

int EngineProcess::waitForExit(std::chrono::milliseconds deadline)
{
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, deadline);
    if (!ended)
        return -1;
    m_pid = -1;
    // A child ended by a signal also gives -1, the same as one still running.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EngineProcess::waitForApi(const std::string& dataFolder, std::chrono::milliseconds deadline, uint16_t& port,
                               std::string& token)
{
    const std::string path = dataFolder + "api.txt";
    bool ended = false;
    const bool written = waitFor([&] {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        int status = 0;
        ended = m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (ended)
            m_pid = -1;
        return ended;
    }, deadline);
    if (!written || ended)
        return false;
    std::ifstream in(path);
    unsigned number = 0;
    // A port of 0 or above 65535, or no token after it, counts as failure.
    if (!(in >> number >> token) || number == 0 || number > 65535)
        return false;
    port = static_cast<uint16_t>(number);
    return true;
}

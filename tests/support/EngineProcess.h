#pragma once

// An engine in a process of its own: the test program again, running one child test that
// starts the engine on a data folder and writes "<api port> <token>" to api.txt there
// once it runs. For tests that kill or restart the engine, or give it its own limits.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// The whole answer to one GET on a fresh loopback connection; empty when nothing came.
std::string httpGet(uint16_t port, const std::string& target);

class EngineProcess
{
public:
    // Starts the child tests that `filter` names with `variables` ahead of the environment.
    EngineProcess(const std::string& filter, const std::vector<std::string>& variables);
    ~EngineProcess() { kill(); }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    bool started() const { return m_pid > 0; }
    void kill();
    // The exit status once it ended by itself within the deadline, else -1.
    int waitForExit(std::chrono::milliseconds deadline);
    // Waits for api.txt in the data folder (ending in '/'): false when the child ended or
    // the deadline passed first.
    bool waitForApi(const std::string& dataFolder, std::chrono::milliseconds deadline, uint16_t& port,
                    std::string& token);

private:
    pid_t m_pid = -1;
};

#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

// Starts this test program again in a child process, running only the tests that `filter`
// names ("Suite.*"), with `variables` ("NAME=value") ahead of the environment: of two
// equal names the first wins. `handOver`, unless -1, becomes the child's descriptor 3.
// Returns the child's process id, or -1.
pid_t startChildTest(const std::string& filter, const std::vector<std::string>& variables, int handOver = -1);

// Waits for the child to end: "exit N" or "signal N"; "still running" when it had not
// ended by the deadline (it is killed and reaped then).
std::string waitForChild(pid_t pid, std::chrono::milliseconds deadline);

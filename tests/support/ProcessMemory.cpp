/*
 * Scans /proc/self/status for its VmRSS line; stoul skips the spaces after the label and stops at
 * " kB".
 */
#include "ProcessMemory.h"

#include <fstream>
#include <string>

size_t rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

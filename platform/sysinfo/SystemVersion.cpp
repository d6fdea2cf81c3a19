/*
 * Builds the system name and version text from the kernel release.
 */
#include "sysinfo/SystemVersion.h"

#include <cstdio>
#include <sys/utsname.h>

std::string systemVersionName()
{
    unsigned major = 0;
    unsigned minor = 0;
    utsname name{};
    // "6.1.0-18-amd64" gives 6 and 1; a partial match such as "6" may still set major, hence the
    // reset.
    if (uname(&name) != 0 || std::sscanf(name.release, "%u.%u", &major, &minor) != 2) {
        major = 0;
        minor = 0;
    }
    return "Linux/" + std::to_string(major) + "." + std::to_string(minor);
}

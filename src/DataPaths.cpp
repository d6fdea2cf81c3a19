/*
 * Picks the engine's data folder once from the environment and stores it, with its Incomplete
 * sub-folder, in two globals. initDataPaths must run before either global is read.
 */
#include "DataPaths.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string dataPath;
std::string incompletePath;

namespace
{
std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    // Only an absolute HOME is taken; otherwise the real user's password entry is used.
    if (home && *home == '/')
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

std::string executableFolder()
{
    char buffer[PATH_MAX];
    // readlink adds no NUL, so the string is built from n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "/";
    std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}
} // namespace

void initDataPaths()
{
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') {
        base = withSlash(xdg);
    } else if (const std::string home = homeFolder(); !home.empty()) {
        base = withSlash(home) + ".local/share/";
    }
    // Example: XDG_DATA_HOME=/x gives "/x/tamsken/" and "/x/tamsken/Incomplete/". The executable's
    // folder is used bare, with no "tamsken/".
    dataPath = base.empty() ? executableFolder() : base + "tamsken/";
    incompletePath = dataPath + "Incomplete/";
}

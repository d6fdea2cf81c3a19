/*
 * Finds the user's standard folders in the user-dirs.dirs file under the config home and expands
 * entries that are relative to $HOME. home() takes $HOME, then the password database, then "/".
 * Trailing slashes are stripped from every path, so results compare equal to home().
 */
#include "UserDirs.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace
{
std::string configHome()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
    if (config && *config == '/')
        return config;
    return UserDirs::home() + "/.config";
}

std::string stripSlashes(std::string path)
{
    // A lone "/" is kept, so the root stays "/"; "/home/u//" becomes "/home/u".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

std::string UserDirs::home()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return stripSlashes(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return stripSlashes(pw->pw_dir);
    return "/";
}

std::optional<std::string> UserDirs::folder(const std::string& key)
{
    // Lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads": a quoted absolute path or one
    // relative to $HOME; '\' escapes the next character.
    std::ifstream in(configHome() + "/user-dirs.dirs");
    const std::string prefix = "XDG_" + key + "_DIR=\"";
    std::string line;
    std::optional<std::string> found;
    // Every matching line is parsed and the last valid one wins, so a later duplicate key
    // overrides an earlier one.
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value;
        bool closed = false;
        for (size_t i = prefix.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed)
            continue;
        // $HOME counts only as a whole word: "$HOME/Downloads" becomes home() + "/Downloads",
        // while "$HOMEX" is neither expanded nor absolute and is skipped.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            value = home() + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        found = stripSlashes(value);
    }
    // Both sides are stripped of trailing slashes, so "$HOME/" also reads as no folder.
    if (found && *found == home())
        return std::nullopt;
    return found;
}

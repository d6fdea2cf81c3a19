#pragma once

#include <optional>
#include <string>

// The user's folders as the freedesktop user-dirs file names them
// ($XDG_CONFIG_HOME/user-dirs.dirs, by default ~/.config/user-dirs.dirs).
class UserDirs
{
public:
    // The folder of a key such as "DOWNLOAD" or "DOCUMENTS" with $HOME expanded; nothing
    // when the file lacks the key or the key names the home folder itself (which is
    // how the file says "no such folder").
    static std::optional<std::string> folder(const std::string& key);
    static std::string home();
};

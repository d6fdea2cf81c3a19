#pragma once

#include <string>

// Hands a link to the desktop's handler for its scheme.
class UrlOpener
{
public:
    // Starts "xdg-open <link>" (found on PATH, no shell between) and waits for it;
    // true when it exits with status 0.
    static bool open(const std::string& link);
};

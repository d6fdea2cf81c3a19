#pragma once

#include <string>

// Which pages may start the engine and learn its address and token, or hand links to
// the desktop. Allowed are the program's own pages (any "qrc:" page, and "file:" pages
// inside the folder of the host program), plus the sites listed in the environment
// variable QUARN_PLUGIN_ALLOWED_SITES: entries separated by blanks or commas, each an
// origin such as "http://localhost:8080" (scheme, host and port must match; no path)
// or a folder such as "file:///srv/quarn-ui/" (file pages inside it).
class SiteCheck
{
public:
    static constexpr const char* AllowListVariable = "QUARN_PLUGIN_ALLOWED_SITES";

    static bool isAllowed(const std::string& pageUrl);
};

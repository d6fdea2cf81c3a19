/*
 * Decides whether a page URL may use the plug-in. An empty URL is refused and any "qrc:" page is
 * accepted. A "file:" page is accepted when its decoded, normalised path lies under the folder of
 * the running executable. Any other page must match one entry of the allow-list, which is read
 * from the environment on every call, so a change to the variable takes effect at the next check.
 */
#include "SiteCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "scheme://host[:port]" in lower case, or nothing for a URL without an authority.
std::optional<std::string> originOf(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return std::nullopt;
    size_t end = url.find_first_of("/?#", schemeEnd + 3);
    std::string origin = lowerCase(url.substr(0, end));
    // user:password@ never takes part in the comparison.
    const size_t at = origin.find('@', schemeEnd + 3);
    if (at != std::string::npos)
        origin.erase(schemeEnd + 3, at - schemeEnd - 2);
    return origin;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The local path of a "file:" URL, decoded and without "." or ".." steps; nothing for
// a file URL on another host or one that does not decode.
std::optional<fs::path> filePath(const std::string& url)
{
    const std::string lower = lowerCase(url);
    std::string rest;
    if (startsWith(lower, "file:///"))
        rest = url.substr(7);
    else if (startsWith(lower, "file://localhost/"))
        rest = url.substr(16);
    else
        return std::nullopt;
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // A '%' needs two hex digits after it, so a truncated "%2" at the end is refused. A
        // decoded NUL is refused as well. Decoding runs before lexically_normal, so "%2e%2e" is
        // collapsed like "..".
        if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0)
            return std::nullopt;
        const char c = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        if (c == '\0')
            return std::nullopt;
        decoded += c;
        i += 2;
    }
    return fs::path(decoded).lexically_normal();
}

// Every element of the folder must match in turn, and the file must have at least one element
// more, so the folder itself is not inside. Example: "/srv/ui/" yields "/", "srv", "ui", "", with
// the "" skipped; "/srv/ui/a.html" is then inside and "/srv/uix/a.html" is not.
bool isInside(const fs::path& file, const fs::path& folder)
{
    const fs::path base = folder.lexically_normal();
    auto f = file.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty())   // the trailing "" of a path ending in '/'
            continue;
        if (f == file.end() || *f != *b)
            return false;
        ++f;
    }
    return f != file.end();
}

fs::path programFolder()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // On failure the folder is empty, and only the allow-list can admit file pages.
    return ec ? fs::path() : exe.parent_path();
}

std::vector<std::string> configuredSites()
{
    std::vector<std::string> sites;
    const char* list = std::getenv(SiteCheck::AllowListVariable);
    if (!list)
        return sites;
    std::string text(list);
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    std::string site;
    // Stream extraction skips blanks, so no entry is ever empty.
    while (in >> site)
        sites.push_back(site);
    return sites;
}

bool matchesSite(const std::string& pageUrl, const std::string& site)
{
    if (startsWith(lowerCase(site), "file:")) {
        const auto page = filePath(pageUrl);
        const auto folder = filePath(site);
        return page && folder && isInside(*page, *folder);
    }
    const auto pageOrigin = originOf(pageUrl);
    // An entry with a path would be a prefix match in disguise: only bare origins count.
    const auto siteOrigin = originOf(site);
    const std::string bare = lowerCase(site.back() == '/' ? site.substr(0, site.size() - 1) : site);
    return pageOrigin && siteOrigin && *siteOrigin == bare && *pageOrigin == *siteOrigin;
}
} // namespace

bool SiteCheck::isAllowed(const std::string& pageUrl)
{
    if (pageUrl.empty())
        return false;
    if (startsWith(lowerCase(pageUrl), "qrc:"))
        return true;
    if (const auto page = filePath(pageUrl)) {
        const fs::path folder = programFolder();
        if (!folder.empty() && isInside(*page, folder))
            return true;
    }
    const std::vector<std::string> sites = configuredSites();
    return std::any_of(sites.begin(), sites.end(),
                       [&](const std::string& site) { return matchesSite(pageUrl, site); });
}

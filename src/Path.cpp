/*
 * Keeps a path as a kind plus an absolute '/'-form. normalize prefixes '/', strips a file's
 * trailing slashes and gives directories exactly one. The getters, parent lookup and appenders all
 * rely on that shape.
 */
#include "Path.h"

#include "Text.h"

Path::Path() : m_path("/") {}

Path::Path(const std::string& text, int kind) : m_kind(kind)
{
    normalize(text);
}

Path::Path(const char* text, int kind) : m_kind(kind)
{
    normalize(text ? std::string(text) : std::string());
}

// '\' is a legal name character on Linux, so it is kept as it is; the native form is the
// '/'-form itself.
void Path::normalize(std::string text)
{
    // An empty directory or drive becomes "/"; an empty file also ends as "/" through the insert
    // below.
    if (m_kind != File && text.empty()) {
        m_path = "/";
        return;
    }
    if (text.empty() || text.front() != '/')
        text.insert(text.begin(), '/');
    // Files lose every trailing '/', so "a//" becomes "/a"; the root stays "/".
    if (m_kind == File) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
    } else if (text.back() != '/') {
        text.push_back('/');
    }
    m_path = std::move(text);
}

std::string Path::getName(bool withExtension) const
{
    if (m_kind != File) {
        if (m_path.size() <= 1)
            return std::string();
        // The search starts before the final '/': for "/a/b/" slash is 2, giving "b".
        const size_t slash = m_path.rfind('/', m_path.size() - 2);
        return m_path.substr(slash + 1, m_path.size() - slash - 2);
    }
    std::string name = m_path.substr(m_path.rfind('/') + 1);
    if (!withExtension) {
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

std::string Path::getExtension() const
{
    if (m_kind != File)
        return std::string();
    // Only a '.' in the name counts: /x.y/readme has no extension.
    const size_t slash = m_path.rfind('/');
    const size_t dot = m_path.rfind('.');
    return dot == std::string::npos || dot < slash ? std::string() : m_path.substr(dot + 1);
}

Path Path::getParent() const
{
    std::string text = m_path;
    // A directory's trailing '/' goes first so rfind finds the separator before its name: "/a/b/"
    // gives "/a", which normalizes to "/a/"; the root "/" yields "" and so "/" again.
    if (m_kind == Directory && text.size() > 1)
        text.pop_back();
    text.erase(text.rfind('/'));
    return Path(text, Directory);
}

bool Path::isParentOf(const Path& other) const
{
    // Requiring a strictly shorter path keeps a path from being its own parent; "/a/" is a parent
    // of both "/a/b" and "/a/b/".
    return m_kind != File && m_path.size() < other.m_path.size()
        && other.m_path.compare(0, m_path.size(), m_path) == 0;
}

void Path::appendDirectory(const std::string& name)
{
    if (m_kind != Directory)
        return;
    m_path += name;
    m_path += '/';
}

void Path::appendFile(const std::string& name)
{
    if (m_kind != Directory)
        return;
    m_path += name;
    // The kind turns to File, so any later append is ignored.
    m_kind = File;
}

std::string Path::lastComponent(const std::string& text)
{
    size_t pos = text.rfind('/');
    // '\' is tried only when the text has no '/'.
    if (pos == std::string::npos)
        pos = text.rfind('\\');
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

bool Path::isPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && Text::isWireSafeName(name);
}

bool Path::isDirect() const
{
    // The text always starts with '/'; a folder's also ends with it.
    const size_t end = m_kind == File ? m_path.size() : m_path.size() - 1;
    // Walks each step between slashes; end excludes a directory's final '/', so "/a/" checks only
    // "a" and the root checks nothing.
    for (size_t start = 1; start < end;) {
        size_t slash = m_path.find('/', start);
        if (slash == std::string::npos || slash > end)
            slash = end;
        const size_t length = slash - start;
        if (length == 0 || (length == 1 && m_path[start] == '.')
            || (length == 2 && m_path[start] == '.' && m_path[start + 1] == '.'))
            return false;
        start = slash + 1;
    }
    return true;
}

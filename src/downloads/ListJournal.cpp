#include "downloads/ListJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "downloads/XmlFile.h"

namespace
{
// "J<length>\n<element>\n": the length says where the record ends, the newline after it
// that the record is whole.
constexpr char FrameStart = 'J';
constexpr size_t MaxLengthDigits = 10;
constexpr const char* MarkElement = "Saved";

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void logFailure(const char* what, const std::string& path, int error)
{
    LOG_ERROR("Journal " << path << " not " << what << ": " << systemErrorText(error));
}

}   // namespace

// 64-bit FNV-1a: a stop between two saves of equal size must not go unnoticed.
std::string ListJournal::markOf(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return "<" + std::string(MarkElement) + " size=\"" + std::to_string(text.size()) + "\" hash=\""
        + std::to_string(hash) + "\"/>";
}

std::string ListJournal::pathOf(const std::string& listPath)
{
    return listPath + ".journal";
}

void ListJournal::frame(std::string& records, const std::string& element)
{
    records += FrameStart;
    records += std::to_string(element.size());
    records += '\n';
    records += element;
    records += '\n';
}

ListJournal::~ListJournal()
{
    close();
}

bool ListJournal::open(const std::string& listPath)
{
    const std::string path = pathOf(listPath);
    struct stat st {};
    // A journal removed behind our back would take records that no start reads.
    if (m_fd >= 0 && path == m_path && ::fstat(m_fd, &st) == 0 && st.st_nlink > 0)
        return true;
    close();
    const auto openAppend = [&path](int create) {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | create, 0644);
    };
    int fd = openAppend(0);
    if (fd < 0 && errno == ENOENT) {
        // A new journal's name is in its folder only once that folder is flushed.
        m_created = true;
        fd = openAppend(O_CREAT);
    }
    if (fd < 0 && errno == ENOENT) {
        // The folders are made only when missing: each would cost a failed mkdir per append.
        File::ensureDirectory(path);
        fd = openAppend(O_CREAT);
    }
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        logFailure("written", path, errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    m_size = st.st_size;
    return true;
}

void ListJournal::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_created = false;
}

bool ListJournal::append(const std::string& listPath, const std::string& records)
{
    if (!open(listPath))
        return false;
    if (writeAll(m_fd, records)) {
        m_size += static_cast<off_t>(records.size());
        return true;
    }
    const int error = errno;
    // A full disk may take part of a record: cut it off, or the records after it would
    // follow a torn one. Opened again next time, in case the file went wrong.
    if (::ftruncate(m_fd, m_size) != 0)
        LOG_ERROR("Journal " << m_path << " not cut back: " << systemErrorText(errno));
    logFailure("written", m_path, error);
    close();
    return false;
}

bool ListJournal::sync(const std::string& listPath)
{
    if (m_fd < 0 || pathOf(listPath) != m_path)
        return true;   // nothing appended since the journal was last written whole
    if (::fdatasync(m_fd) != 0) {
        logFailure("flushed", m_path, errno);
        return false;
    }
    if (m_created) {
        try {
            File::flushFolderOf(m_path);
        } catch (const FileException& e) {
            LOG_ERROR("Journal " << m_path << " not flushed: " << e.getError());
            return false;
        }
        m_created = false;
    }
    return true;
}

bool ListJournal::replaceList(const std::string& listPath, const std::string& text)
{
    const std::string path = pathOf(listPath);
    if (File::exists(path)) {
        std::string mark;
        frame(mark, markOf(text));
        // On the disk before the new list: after a power cut that kept the rename, the
        // older records without their mark would be applied over the newer list.
        if (!append(listPath, mark) || !sync(listPath))
            return false;
    }
    if (!XmlFile::writeText(listPath, text))
        return false;
    close();
    // A journal left behind is harmless now: its mark names the list.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logFailure("removed", path, errno);
    return true;
}

bool ListJournal::read(const std::string& listPath, const std::function<void(SimpleXML&)>& apply)
{
    const std::string path = pathOf(listPath);
    if (!File::exists(path))
        return true;
    std::string text;
    std::string list;
    try {
        text = File(path, File::Read, File::Open).readAll();
        if (File::exists(listPath))
            list = File(listPath, File::Read, File::Open).readAll();
    } catch (const FileException& e) {
        LOG_ERROR(e.getError() << "(" << path << ")");
        return false;
    }
    // Each whole record, in order, as (start, length) in the text.
    std::vector<std::pair<size_t, size_t>> found;
    size_t at = 0;
    while (at < text.size()) {
        const size_t eol = text.find('\n', at);
        const size_t digits = eol == std::string::npos ? 0 : eol - at - 1;
        bool whole = text[at] == FrameStart && digits > 0 && digits <= MaxLengthDigits;
        size_t length = 0;
        for (size_t i = at + 1; whole && i < eol; ++i) {
            whole = text[i] >= '0' && text[i] <= '9';
            length = length * 10 + static_cast<size_t>(text[i] - '0');
        }
        if (!whole || length >= text.size() - eol - 1 || text[eol + 1 + length] != '\n')
            break;
        found.emplace_back(eol + 1, length);
        at = eol + 1 + length + 1;
    }
    // Records before the last mark of the list as it is are in it already.
    const std::string current = markOf(list);
    size_t first = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (text.compare(found[i].first, found[i].second, current) == 0)
            first = i + 1;
    }
    const std::string markStart = std::string("<") + MarkElement + " ";
    size_t applied = first;
    for (; applied < found.size(); ++applied) {
        const std::string element = text.substr(found[applied].first, found[applied].second);
        if (element.compare(0, markStart.size(), markStart) == 0)
            continue;
        try {
            SimpleXML xml;
            xml.fromXML(element);
            if (!xml.getNextChild())
                break;
            apply(xml);
        } catch (const Exception& e) {
            LOG_ERROR(e.getError());
            break;
        }
    }
    if (at >= text.size() && applied == found.size())
        return true;
    LOG_WARN("Journal " << path << " unreadable after " << applied << " records");
    XmlFile::keepBadCopy(path);
    return false;
}

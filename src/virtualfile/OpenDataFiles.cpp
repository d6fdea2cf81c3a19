#include "virtualfile/OpenDataFiles.h"

#include <algorithm>

#include <sys/resource.h>

#include "virtualfile/VirtualFile.h"

namespace
{
// Peers, the local API and uploads' file segments take most of the limit; data files get
// a sixteenth, but never so few that two streams and a download push each other out.
constexpr size_t LimitShare = 16;
constexpr size_t LeastOpen = 4;
constexpr size_t MostOpen = 1024;
} // namespace

size_t OpenDataFiles::capacityForLimit(size_t limit)
{
    return std::clamp(limit / LimitShare, LeastOpen, MostOpen);
}

size_t OpenDataFiles::capacity() const
{
    if (m_fixedCapacity > 0)
        return m_fixedCapacity;
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return MostOpen;
    return capacityForLimit(static_cast<size_t>(limit.rlim_cur));
}

void OpenDataFiles::touch(VirtualFile* file)
{
    auto it = m_where.find(file);
    if (it != m_where.end()) {
        m_order.splice(m_order.begin(), m_order, it->second);
        return;
    }
    m_order.push_front(file);
    m_where.emplace(file, m_order.begin());
    const size_t bound = capacity();
    while (m_order.size() > bound) {
        VirtualFile* oldest = m_order.back();
        m_order.pop_back();
        m_where.erase(oldest);
        oldest->closeDataFile();
    }
}

void OpenDataFiles::forget(VirtualFile* file)
{
    auto it = m_where.find(file);
    if (it == m_where.end())
        return;
    m_order.erase(it->second);
    m_where.erase(it);
}

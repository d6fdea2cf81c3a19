#pragma once

#include <sys/resource.h>

// Sets the process's soft descriptor limit for a scope (the caps of the clients follow
// it) and puts the old one back at its end. ok() is false when the limit could not be set.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        rlimit changed = m_saved;
        changed.rlim_cur = soft;
        m_ok = soft <= m_saved.rlim_max && setrlimit(RLIMIT_NOFILE, &changed) == 0;
    }
    ~DescriptorLimit()
    {
        if (m_ok)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok() const { return m_ok; }

private:
    rlimit m_saved {};
    bool m_ok = false;
};

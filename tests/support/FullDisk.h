#pragma once

#include <csignal>

#include <sys/resource.h>

// A full disk for the test's process while it lives: the file-size limit refuses a write
// past `bytes` (EFBIG, its signal ignored), as a full disk refuses it with ENOSPC.
class FullDisk
{
public:
    explicit FullDisk(rlim_t bytes) : m_signal(signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit full = m_saved;
        full.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_signal);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool ok() const { return m_ok; }

private:
    void (*m_signal)(int);
    rlimit m_saved {};
    bool m_ok = false;
};

#pragma once

#include <future>

#include "virtualfile/DiskWorker.h"

// Holds the disk thread in a job of its own until released: a disk that does not answer.
class StuckDisk
{
public:
    explicit StuckDisk(DiskWorker& worker)
    {
        std::shared_future<void> open = m_open.get_future().share();
        worker.submit([open] { open.wait(); }, [] {});
    }
    ~StuckDisk() { release(); }
    StuckDisk(const StuckDisk&) = delete;
    StuckDisk& operator=(const StuckDisk&) = delete;
    void release()
    {
        if (!m_released)
            m_open.set_value();
        m_released = true;
    }

private:
    std::promise<void> m_open;
    bool m_released = false;
};

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "SharedBuffer.h"

// What the file lists queued to all peers together hold in memory. Every send of one
// list shares its buffer, so a list costs its size once however many peers read it; a
// list the share has since replaced stays alive while a slow peer still reads it. A send
// that would take the lists in flight past the bound waits for room (the peer gets
// $MaxedOut); a send when nothing is in flight always gets in, whatever the list's size.
class FileListSends
{
public:
    static constexpr size_t DefaultMaxBytes = 64 * 1024 * 1024;

    explicit FileListSends(size_t maxBytes = DefaultMaxBytes);

    // Room for one send of `list`: the returned call gives it back (once, from any
    // thread, also after this object is gone); none when there is no room.
    std::function<void()> admit(const SharedBuffer& list);
    // Distinct list bytes held by sends in flight.
    size_t heldBytes() const;
    size_t sendCount() const;
    void setMaxBytes(size_t bytes);

private:
    struct State
    {
        mutable std::mutex lock;
        size_t maxBytes = 0;
        size_t heldBytes = 0;
        size_t sends = 0;
        // Sends in flight per list buffer.
        std::map<const std::string*, size_t> lists;
    };
    std::shared_ptr<State> m_state;
};

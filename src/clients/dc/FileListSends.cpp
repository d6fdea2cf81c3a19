/*
 * Counts sends in flight per list buffer, keyed by the buffer's address. A buffer's size joins the
 * held total on its first send and leaves it when its last send is released. All counters live in
 * one mutex-guarded State that the release call reaches through a weak reference.
 */
#include "clients/dc/FileListSends.h"

FileListSends::FileListSends(size_t maxBytes) : m_state(std::make_shared<State>())
{
    m_state->maxBytes = maxBytes;
}

std::function<void()> FileListSends::admit(const SharedBuffer& list)
{
    if (!list)
        return {};
    const std::string* key = list.get();
    const size_t size = list->size();
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        auto it = m_state->lists.find(key);
        if (it == m_state->lists.end()) {
            // A buffer already in flight is never refused. For a new one: with a 64 MiB bound and
            // 50 MiB held, a 20 MiB list is refused, but any size gets in when nothing is held.
            if (!m_state->lists.empty() && m_state->heldBytes + size > m_state->maxBytes)
                return {};
            it = m_state->lists.emplace(key, 0).first;
            m_state->heldBytes += size;
        }
        ++it->second;
        ++m_state->sends;
    }
    // The buffer is kept alive by the send itself until this runs, so its address names
    // it until then.
    std::weak_ptr<State> weak = m_state;
    return [weak, key, size] {
        // The object is gone, so the release has nothing to give back.
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        std::lock_guard<std::mutex> guard(state->lock);
        auto it = state->lists.find(key);
        if (it == state->lists.end())
            return;
        --state->sends;
        // The buffer's last send ended, so its bytes stop counting.
        if (--it->second == 0) {
            state->lists.erase(it);
            state->heldBytes -= size;
        }
    };
}

size_t FileListSends::heldBytes() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->heldBytes;
}

size_t FileListSends::sendCount() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->sends;
}

void FileListSends::setMaxBytes(size_t bytes)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->maxBytes = bytes;
}

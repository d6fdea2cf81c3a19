#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

class VirtualFile;

// The virtual files whose data file holds a descriptor now. A queue may hold far more
// files than the process has descriptors, and the engine's loops, listeners and peers
// need theirs first: a file opens its data file only while something reads or writes it,
// and past the bound the least recently used one is closed again. Engine loop only.
class OpenDataFiles
{
public:
    // Without a fixed bound, a small share of the soft descriptor limit at each new open.
    explicit OpenDataFiles(size_t capacity = 0) : m_fixedCapacity(capacity) {}
    OpenDataFiles(const OpenDataFiles&) = delete;
    OpenDataFiles& operator=(const OpenDataFiles&) = delete;

    // The file's data file was opened or used just now. A file not held yet closes the
    // least recently used ones that pass the bound.
    void touch(VirtualFile* file);
    // The file closed its data file itself, or goes.
    void forget(VirtualFile* file);

    size_t openCount() const { return m_order.size(); }
    size_t capacity() const;
    // 0 follows the descriptor limit again.
    void setCapacity(size_t capacity) { m_fixedCapacity = capacity; }
    // The bound for a soft descriptor limit.
    static size_t capacityForLimit(size_t limit);

private:
    size_t m_fixedCapacity;
    // Most recently used first.
    std::list<VirtualFile*> m_order;
    std::unordered_map<VirtualFile*, std::list<VirtualFile*>::iterator> m_where;
};

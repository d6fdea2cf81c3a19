#pragma once

#include <cstdint>
#include <iterator>

#include <sparsehash/dense_hash_map>

// A set of objects keyed by their address; it never owns them. Addresses are full
// pointer-width keys (a 32-bit key would collide on 64-bit Linux).
template <class T>
class CList
{
    struct hashAddr
    {
        size_t operator()(uintptr_t key) const { return static_cast<size_t>(key); }
    };
    struct eqAddr
    {
        bool operator()(uintptr_t a, uintptr_t b) const { return a == b; }
    };
    using Map = google::dense_hash_map<uintptr_t, T*, hashAddr, eqAddr>;

public:
    // Reserved keys: free and deleted buckets. Objects at these addresses are refused.
    static constexpr uintptr_t EmptyKey = 0xBAD;
    static constexpr uintptr_t DeletedKey = 0;

    // Yields the objects (T*) in bucket order. remove() while iterating does not move
    // other entries; add() may.
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T* const*;
        using reference = T* const&;

        explicit const_iterator(typename Map::const_iterator it) : m_it(it) {}
        T* operator*() const { return m_it->second; }
        const_iterator& operator++() { ++m_it; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++m_it; return old; }
        bool operator==(const const_iterator& other) const { return m_it == other.m_it; }
        bool operator!=(const const_iterator& other) const { return m_it != other.m_it; }

    private:
        typename Map::const_iterator m_it;
    };

    CList();
    virtual ~CList() = default;

    static bool isValid(const T* object) { return key(object) != EmptyKey && key(object) != DeletedKey; }

    // Adds the object once; false for the reserved addresses (null, 0xBAD).
    bool add(T* object);
    // Removes the object; absent objects are ignored.
    void remove(T* object);
    bool contains(const T* object) const;

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear() { m_map.clear(); }

    const_iterator begin() const { return const_iterator(m_map.begin()); }
    const_iterator end() const { return const_iterator(m_map.end()); }

private:
    static uintptr_t key(const T* object) { return reinterpret_cast<uintptr_t>(object); }

    Map m_map;
};

template <class T>
CList<T>::CList()
{
    m_map.set_empty_key(EmptyKey);
    m_map.set_deleted_key(DeletedKey);
    m_map.min_load_factor(0.2f);
    m_map.max_load_factor(0.5f);
}

template <class T>
bool CList<T>::add(T* object)
{
    if (!isValid(object))
        return false;
    m_map.insert(std::make_pair(key(object), object));
    return true;
}

template <class T>
void CList<T>::remove(T* object)
{
    if (isValid(object))
        m_map.erase(key(object));
}

template <class T>
bool CList<T>::contains(const T* object) const
{
    return isValid(object) && m_map.find(key(object)) != m_map.end();
}

#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "CHash.h"

// A map from text keys to values with a fixed capacity: the least recently used entry
// makes room for a new one. The recency order is a list, most recent first, and a hash
// index finds an element, so lookup and eviction take constant time.
template <class T>
class LruCache
{
public:
    struct CacheElement
    {
        std::string key;
        T value;
    };
    using const_iterator = typename std::list<CacheElement>::const_iterator;
    using const_reverse_iterator = typename std::list<CacheElement>::const_reverse_iterator;

    explicit LruCache(size_t capacity) : m_capacity(capacity) {}
    virtual ~LruCache() = default;
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // A present key keeps its place and takes the new value; a new key goes to the front,
    // evicting the least recently used entry when the cache is full. False (nothing
    // stored) for an empty key, which the index cannot hold.
    bool put(const std::string& key, const T& value);
    // The value, whose entry becomes the most recent; null when absent.
    T* get(const std::string& key);
    // The value without touching the order; null when absent.
    const T* peek(const std::string& key) const;
    void remove(const std::string& key);

    size_t size() const { return m_elements.size(); }
    size_t getCapacity() const { return m_capacity; }
    // Most recent first.
    const_iterator begin() const { return m_elements.begin(); }
    const_iterator end() const { return m_elements.end(); }
    const_reverse_iterator rbegin() const { return m_elements.rbegin(); }
    const_reverse_iterator rend() const { return m_elements.rend(); }

private:
    using Position = typename std::list<CacheElement>::iterator;

    std::list<CacheElement> m_elements;
    CHash<Position> m_index;
    size_t m_capacity;
};

template <class T>
bool LruCache<T>::put(const std::string& key, const T& value)
{
    if (!CHash<Position>::isValidKey(key.c_str()))
        return false;
    auto found = m_index.find(key.c_str());
    if (found != m_index.end()) {
        found->second->value = value;
        return true;
    }
    if (m_index.size() >= m_capacity && !m_elements.empty()) {
        m_index.erase(m_elements.back().key.c_str());
        m_elements.pop_back();
    }
    m_elements.push_front(CacheElement {key, value});
    m_index.insert(key.c_str(), m_elements.begin());
    return true;
}

template <class T>
T* LruCache<T>::get(const std::string& key)
{
    auto found = m_index.find(key.c_str());
    if (found == m_index.end())
        return nullptr;
    // splice moves the node itself, so every stored position stays valid.
    m_elements.splice(m_elements.begin(), m_elements, found->second);
    return &found->second->value;
}

template <class T>
const T* LruCache<T>::peek(const std::string& key) const
{
    auto found = m_index.find(key.c_str());
    return found == m_index.end() ? nullptr : &found->second->value;
}

template <class T>
void LruCache<T>::remove(const std::string& key)
{
    auto found = m_index.find(key.c_str());
    if (found == m_index.end())
        return;
    m_elements.erase(found->second);
    m_index.erase(found);
}

#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sparsehash/dense_hash_map>

// The key hash of every text-keyed table: h = 5 * h + c over the bytes taken as signed
// chars, then shifted right by 2. Stored tables and tests depend on these exact values.
struct hashStr
{
    uint32_t operator()(const char* key) const
    {
        uint32_t h = 0;
        for (; *key; ++key)
            h = 5 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*key)));
        return h >> 2;
    }
};

struct eqStr
{
    bool operator()(const char* a, const char* b) const
    {
        return a == b || (a && b && std::strcmp(a, b) == 0);
    }
};

// sparsehash divides the hash of pointer-typed keys by sizeof(void*) before masking it
// (its "hash munger"); multiplying first leaves the bucket = hashStr(key) & (buckets - 1)
// and keeps short keys such as "ab" and "ba" in neighbouring buckets instead of one.
struct hashStrForTable
{
    size_t operator()(const char* key) const { return size_t {hashStr()(key)} * sizeof(void*); }
};

// A map from text to T. The map keeps its own copy of every key, so callers may pass
// temporary buffers. The empty text and the null pointer are the table's reserved
// markers (free and deleted buckets) and are refused as keys.
template <class T>
class CHash
{
    using Map = google::dense_hash_map<const char*, T, hashStrForTable, eqStr>;

public:
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    CHash();
    virtual ~CHash();
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    static bool isValidKey(const char* key) { return key && *key; }

    // The entry for key, created with T{} when absent. Throws std::invalid_argument for
    // an empty or null key (use insert() where the key comes from outside).
    T& operator[](const char* key);
    // Creates or replaces the entry; false (and nothing stored) for an empty or null key.
    bool insert(const char* key, const T& value);

    iterator find(const char* key) { return isValidKey(key) ? m_map.find(key) : m_map.end(); }
    const_iterator find(const char* key) const { return isValidKey(key) ? m_map.find(key) : m_map.end(); }
    bool contains(const char* key) const { return find(key) != end(); }

    void erase(iterator position);
    // Erases the entry for key; the number of entries erased (0 or 1).
    size_t erase(const char* key);
    void clear();

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }

    // Bucket order; the order carries no meaning. Erasing does not move other entries,
    // so erase(it++) while iterating is safe.
    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }

private:
    static const char* copyKey(const char* key);
    void freeKeys();

    Map m_map;
};

template <class T>
CHash<T>::CHash()
{
    m_map.set_empty_key("");
    m_map.set_deleted_key(nullptr);
    m_map.min_load_factor(0.2f);
    m_map.max_load_factor(0.5f);
}

template <class T>
CHash<T>::~CHash()
{
    freeKeys();
}

template <class T>
const char* CHash<T>::copyKey(const char* key)
{
    const size_t length = std::strlen(key) + 1;
    char* copy = new char[length];
    std::memcpy(copy, key, length);
    return copy;
}

template <class T>
T& CHash<T>::operator[](const char* key)
{
    if (!isValidKey(key))
        throw std::invalid_argument("CHash: empty or null key");
    iterator it = m_map.find(key);
    if (it == m_map.end())
        it = m_map.insert(std::make_pair(copyKey(key), T{})).first;
    return it->second;
}

template <class T>
bool CHash<T>::insert(const char* key, const T& value)
{
    if (!isValidKey(key))
        return false;
    (*this)[key] = value;
    return true;
}

template <class T>
void CHash<T>::erase(iterator position)
{
    const char* key = position->first;
    m_map.erase(position);
    delete[] key;
}

template <class T>
size_t CHash<T>::erase(const char* key)
{
    iterator it = find(key);
    if (it == end())
        return 0;
    erase(it);
    return 1;
}

template <class T>
void CHash<T>::freeKeys()
{
    for (auto& entry : m_map)
        delete[] entry.first;
}

template <class T>
void CHash<T>::clear()
{
    freeKeys();
    m_map.clear();
}

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "share/PackedTTH.h"
#include "share/SharedFileRecord.h"
#include "clients/dc/DCParser.h"

class ShareItem;

// The search index of the share: every item's name in one text, so a search is one
// substring scan instead of a walk over the tree, and a table from TTH to file. Rebuilt
// whenever share.xml is loaded or saved; no lock of its own (the tree's lock guards it).
class ShareIndex
{
public:
    // A search looks at this many hits at most.
    static constexpr int MaxHits = 10;

    struct _shareIndexItem
    {
        uint32_t start = 0;   // offset of the name in the names text
        uint32_t end = 0;     // just after it
        int32_t type = 0;     // Search::FileType
        // Records are made from the item when asked for: a copy of each would double
        // the memory of a large share.
        const ShareItem* item = nullptr;
    };

    ShareIndex();
    virtual ~ShareIndex();
    ShareIndex(const ShareIndex&) = delete;
    ShareIndex& operator=(const ShareIndex&) = delete;

    // The item must live until the next clear(): the tree hands removed items to
    // retire() instead of deleting them.
    void add(const ShareItem& item);
    // Takes an item that left the tree (with everything below it); deleted by clear().
    void retire(ShareItem* item);
    void clear();
    bool findByTTH(const std::string& tth, SharedFileRecord& record) const;
    std::vector<SharedFileRecord> search(const DCParser::SearchCommand& command) const;

private:
    struct TTHEntry
    {
        PackedTTH tth;
        uint32_t position = 0;   // of the file in m_entries
    };

    // Blanks become '$', the wire form of a blank in "$Search", so multi-word queries match.
    std::string m_names;
    std::vector<_shareIndexItem> m_entries;
    // The files by TTH, sorted at the first look-up after a change (a stable sort, and the
    // last of equal hashes is the one found: the file indexed last wins). 32 bytes a file,
    // where a hash table of TTH texts took about a hundred.
    mutable std::vector<TTHEntry> m_byTTH;
    mutable bool m_byTTHSorted = true;
    std::vector<std::unique_ptr<ShareItem>> m_retired;
};

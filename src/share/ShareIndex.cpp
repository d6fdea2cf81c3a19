/*
 * Each added item's name, lower-cased and with blanks as '$', is appended to one text, and its
 * entry records that name's byte range, its search type and a pointer to the item; files also get
 * a row in a table of packed TTHs. search scans that text for the query and maps each occurrence
 * back to its entry by binary search over the entries' start offsets, while findByTTH sorts the
 * TTH table the first time it is needed and binary-searches it. Records are made from the live
 * items only when a hit is returned, and clear() drops the text, the entries, the table and the
 * retired items together.
 */
#include "share/ShareIndex.h"

#include <algorithm>

#include "Text.h"
#include "search/Search.h"
#include "share/ShareItem.h"

namespace
{
constexpr int32_t TypeAny = static_cast<int32_t>(Search::FileType::Any);
constexpr int32_t TypeFolder = static_cast<int32_t>(Search::FileType::Folder);
constexpr int32_t TypeTTH = static_cast<int32_t>(Search::FileType::TTH);

// "TTH:" in front of the hash in a TTH search.
constexpr size_t TTHPrefixLength = 4;

// Folders carry no TTH in their record.
SharedFileRecord recordOf(const ShareItem& item)
{
    SharedFileRecord record;
    record.path = item.getPath();
    record.name = item.getTreePath();
    record.size = item.getSize();
    if (!item.isDirectory())
        record.tth = item.getTTH();
    return record;
}
} // namespace

ShareIndex::ShareIndex() = default;

ShareIndex::~ShareIndex() = default;

void ShareIndex::add(const ShareItem& item)
{
    _shareIndexItem entry;
    // Entries are appended in text order, so their start offsets rise; search's binary search
    // relies on this. For example, the names "ab" and "cd" give the ranges [0,2) and [2,4).
    entry.start = static_cast<uint32_t>(m_names.size());
    std::string name = Text::utf8ToLower(item.getName());
    std::replace(name.begin(), name.end(), ' ', '$');
    m_names += name;
    entry.end = static_cast<uint32_t>(m_names.size());
    entry.item = &item;
    if (item.isDirectory()) {
        entry.type = TypeFolder;
    } else {
        entry.type = Search::getFileType(name);
        // The position is taken before the entry is pushed below, so it is the index that entry is
        // about to get.
        m_byTTH.push_back({item.getPackedTTH(), static_cast<uint32_t>(m_entries.size())});
        m_byTTHSorted = false;
    }
    m_entries.push_back(entry);
}

void ShareIndex::retire(ShareItem* item)
{
    m_retired.emplace_back(item);
}

void ShareIndex::clear()
{
    m_names.clear();
    m_entries.clear();
    m_byTTH.clear();
    m_byTTHSorted = true;
    m_retired.clear();
}

bool ShareIndex::findByTTH(const std::string& tth, SharedFileRecord& record) const
{
    PackedTTH wanted;
    if (!wanted.fromText(tth))
        return false;
    const auto byHash = [](const TTHEntry& a, const TTHEntry& b) { return a.tth < b.tth; };
    if (!m_byTTHSorted) {
        std::stable_sort(m_byTTH.begin(), m_byTTH.end(), byHash);
        m_byTTHSorted = true;
    }
    // upper_bound followed by a step back finds the last of several equal hashes. For example, in
    // A, B, B, C a search for B stops at C and steps back to the second B.
    auto it = std::upper_bound(m_byTTH.begin(), m_byTTH.end(), TTHEntry {wanted, 0}, byHash);
    if (it == m_byTTH.begin() || (it - 1)->tth != wanted)
        return false;
    const ShareItem& item = *m_entries[(it - 1)->position].item;
    // A file hashed again since it was indexed no longer has that TTH.
    if (item.getPackedTTH() != wanted)
        return false;
    record = recordOf(item);
    return true;
}

std::vector<SharedFileRecord> ShareIndex::search(const DCParser::SearchCommand& command) const
{
    std::vector<SharedFileRecord> result;
    const std::string query = Text::toUtf8(command.query, "cp1251");
    if (command.type == TypeTTH) {
        // The prefix is cut off; a query of four bytes or fewer gives an empty text.
        const TTHValue tth(query.size() > TTHPrefixLength ? query.substr(TTHPrefixLength) : std::string());
        SharedFileRecord record;
        if (tth.isValid() && findByTTH(tth.toBase32(), record))
            result.push_back(record);
        return result;
    }
    const std::string lowered = Text::utf8ToLower(query);
    if (lowered.empty())
        return result;
    size_t offset = 0;
    int hitsLeft = MaxHits;
    while (hitsLeft > 0) {
        const size_t found = m_names.find(lowered, offset);
        if (found == std::string::npos)
            break;
        // The entry whose name holds the occurrence's first byte.
        auto it = std::upper_bound(m_entries.begin(), m_entries.end(), found,
                                   [](size_t position, const _shareIndexItem& entry) {
                                       return position < entry.start;
                                   });
        if (it == m_entries.begin())
            break;
        const _shareIndexItem& entry = *(it - 1);
        // An occurrence that runs past the end of its name spans two names. With "ab" and "cd",
        // the query "bc" is found at 1, and 1+2 > 2, so it is skipped. A hit counts against
        // MaxHits even when its type does not match.
        if (found + lowered.size() <= entry.end) {
            if (entry.type == command.type || command.type == TypeAny)
                result.push_back(recordOf(*entry.item));
            --hitsLeft;
        }
        // Scanning resumes at the next name, so each name gives at most one hit.
        offset = entry.end;
    }
    return result;
}

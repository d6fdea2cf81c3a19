/*
 * Makes a flat copy of share items in walk order, each folder before its contents. `take` walks
 * the tops twice: `measure` counts the entries and text bytes so that both vectors are reserved at
 * exactly that size, and `append` then copies each item. After its children are appended, each
 * entry's `end` is set to mark the range below it. With an index, `append` adds each item to it as
 * it goes.
 */
#include "share/ShareSnapshot.h"

#include "share/ShareIndex.h"
#include "share/ShareItem.h"

// The tops come in the hash's own iteration order.
ShareSnapshot ShareSnapshot::take(const CHash<ShareItem*>& items, ShareIndex* index)
{
    std::vector<const ShareItem*> tops;
    tops.reserve(items.size());
    for (const auto& entry : items)
        tops.push_back(entry.second);
    return take(tops, index);
}

ShareSnapshot ShareSnapshot::take(const std::vector<const ShareItem*>& tops, ShareIndex* index)
{
    size_t count = 0;
    size_t textBytes = 0;
    for (const ShareItem* top : tops)
        measure(*top, count, textBytes);
    // `measure` and `append` must count the same entries and text bytes, or the reserve is no
    // longer exact.
    ShareSnapshot snapshot;
    snapshot.entries.reserve(count);
    snapshot.texts.reserve(textBytes);
    for (const ShareItem* top : tops)
        snapshot.append(*top, index);
    return snapshot;
}

void ShareSnapshot::measure(const ShareItem& item, size_t& count, size_t& textBytes)
{
    ++count;
    textBytes += item.getName().size();
    if (!item.getParent())
        textBytes += item.getPath().getNativePath().size();
    if (item.isDirectory()) {
        for (const auto& child : item.getChildren())
            measure(*child.second, count, textBytes);
    }
}

void ShareSnapshot::append(const ShareItem& item, ShareIndex* index)
{
    if (index)
        index->add(item);
    const size_t at = entries.size();
    entries.emplace_back();
    Entry& copy = entries.back();
    copy.nameStart = static_cast<uint32_t>(texts.size());
    copy.nameLength = static_cast<uint32_t>(item.getName().size());
    texts += item.getName();
    // Only a top-level item stores its native path, right after its name; `measure` counts the
    // same bytes.
    if (!item.getParent()) {
        const std::string path = item.getPath().getNativePath();
        copy.pathLength = static_cast<uint32_t>(path.size());
        texts += path;
    }
    copy.directory = item.isDirectory();
    copy.size = item.getSize();
    if (copy.directory) {
        for (const auto& child : item.getChildren())
            append(*child.second, index);
    } else {
        copy.tth = item.getPackedTTH();
        copy.modified = item.getModified();
    }
    // Written through `at` after the recursion. A folder at 0 holding two files gets end 3.
    entries[at].end = static_cast<uint32_t>(entries.size());
}

#include "share/ShareSnapshot.h"

#include "share/ShareIndex.h"
#include "share/ShareItem.h"

ShareSnapshot ShareSnapshot::take(const CHash<ShareItem*>& items, ShareIndex* index)
{
    size_t count = 0;
    size_t textBytes = 0;
    measure(items, count, textBytes);
    ShareSnapshot snapshot;
    snapshot.entries.reserve(count);
    snapshot.texts.reserve(textBytes);
    snapshot.append(items, index);
    return snapshot;
}

void ShareSnapshot::measure(const CHash<ShareItem*>& items, size_t& count, size_t& textBytes)
{
    for (const auto& entry : items) {
        const ShareItem& item = *entry.second;
        ++count;
        textBytes += item.getName().size();
        if (!item.getParent())
            textBytes += item.getPath().getNativePath().size();
        if (item.isDirectory())
            measure(item.getChildren(), count, textBytes);
    }
}

void ShareSnapshot::append(const CHash<ShareItem*>& items, ShareIndex* index)
{
    for (const auto& entry : items) {
        const ShareItem& item = *entry.second;
        if (index)
            index->add(item);
        const size_t at = entries.size();
        entries.emplace_back();
        Entry& copy = entries.back();
        copy.nameStart = static_cast<uint32_t>(texts.size());
        copy.nameLength = static_cast<uint32_t>(item.getName().size());
        texts += item.getName();
        if (!item.getParent()) {
            const std::string path = item.getPath().getNativePath();
            copy.pathLength = static_cast<uint32_t>(path.size());
            texts += path;
        }
        copy.directory = item.isDirectory();
        copy.size = item.getSize();
        if (copy.directory) {
            append(item.getChildren(), index);
        } else {
            copy.tth = item.getPackedTTH();
            copy.modified = item.getModified();
        }
        entries[at].end = static_cast<uint32_t>(entries.size());
    }
}

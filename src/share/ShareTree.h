#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CHash.h"
#include "Path.h"
#include "SharedBuffer.h"
#include "TTHValue.h"
#include "clients/dc/DCParser.h"
#include "share/FileInfo.h"
#include "share/ShareIndex.h"
#include "share/ShareItem.h"
#include "share/ShareSnapshot.h"
#include "share/SharedFileRecord.h"

class File;
class OutputStream;
class ShareHasher;
class XmlStreamWriter;

// The shared roots and a tree of ShareItem mirroring them on disk, with the search index
// and the cached file lists, kept in share.xml. The engine thread and the share thread
// both use it: every public operation holds the one recursive lock for its whole run,
// except the rescan, which lets go while it hashes or lists a folder, the saves and
// file lists, which copy the tree under the lock and build and write from the copy, and
// the roots and share size, which have a lock of their own. No thread of idle priority
// may take either lock: the engine loop would wait for it while it gets no processor.
class ShareTree
{
public:
    // Share name (lower-cased) to root, ordered by the bytes of the name.
    using FileInfoMap = std::map<std::string, FileInfo>;

    // A root is rescanned at most once in this many seconds.
    static constexpr int64_t RescanInterval = 600;

    // Empty until load().
    ShareTree();
    virtual ~ShareTree();
    ShareTree(const ShareTree&) = delete;
    ShareTree& operator=(const ShareTree&) = delete;

    // Root changes; the next tick saves them (and so refreshes the index and lists).
    bool addShare(const std::string& name, const Path& path);
    bool addFile(const std::string& name, const Path& path, const TTHValue& tth, int64_t size);
    bool removeShare(const std::string& name);

    // One step of the share loop: rescans every root that is due, then saves when changed.
    void tick(int64_t now);

    bool findByTTH(const std::string& tth, SharedFileRecord& record);
    std::vector<SharedFileRecord> search(const DCParser::SearchCommand& command);
    int64_t getShareSize();
    FileInfoMap getShareRoots();
    bool itemExists(const std::string& treePath);
    // The TTH of the hashed file at the tree path (names compared lower-cased); an
    // invalid value for a folder, a file not hashed yet or no item.
    TTHValue findTTHByTreePath(const std::string& treePath);

    // files.xml text and files.xml.bz2 bytes, built once per save of share.xml; never
    // null. Everyone who asks gets the same buffer until the share changes, except that
    // once the bzip2 form is kept the text is made from it for each ask.
    SharedBuffer getFileList();
    SharedBuffer getFileListBz2();
    // The list kept since the last change, when there is one.
    bool peekFileList(bool bz2, SharedBuffer& list);

    // Reads share.xml from the data folder; the tree's lock is taken only to put in what
    // was read, so it may run on the share thread while the engine thread uses the tree.
    void load();
    // Never called with the lock held: it takes a save lock first, then the tree's lock.
    // False when share.xml could not be written (the next tick tries again). The save
    // listener runs after each try, on the saving thread, without a lock.
    bool save();
    void setSaveListener(std::function<void()> listener);
    // Root operations so far (each add or remove counts one), and how many of them the
    // last save that wrote share.xml, and the last save tried, took in.
    uint64_t getRootChanges() const { return m_rootChanges; }
    uint64_t getStoredRootChanges() const { return m_storedRootChanges; }
    uint64_t getTriedRootChanges() const { return m_triedRootChanges; }
    // Saves a root change not saved yet, or a save that failed; true once the roots are in
    // share.xml. Only the roots changed since share.xml was written are walked and written;
    // the others are copied from it as stored (the next whole save brings them up to date).
    // After a failure the change stays, and each tick tries a whole save until one reaches
    // the disk. The share loop.
    bool saveRootChanges();
    void setChanged();
    // Asked from another thread while a tick runs: the rescan stops at the next file or
    // block of a hash, keeping what it found so far.
    void setStopping(bool stopping);
    // Where the rescan hashes files; inline without one. Set while no tick runs.
    void setHasher(ShareHasher* hasher);

    // dataPath + "share.xml".
    static std::string getSharePath();

protected:
    // Asked between files and hash blocks of a rescan, without the lock: saves a root
    // change at once (a rescan may take hours) and tells whether to go on.
    virtual bool keepScanning();

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    using RootsLock = std::lock_guard<std::mutex>;

    // The roots table changes under the tree's lock and the roots lock; reading the roots
    // and the share size takes only the roots lock, which is never held for more than
    // a change or a copy of the table.
    void putRoot(const std::string& key, const FileInfo& info);
    void dropRoot(const std::string& key);
    void setRootSize(const std::string& key, int64_t size);
    // Under the tree's lock; `topKey` names the top-level item whose element in share.xml
    // the change makes out of date.
    void noteRootChange(const std::string& topKey);
    TTHValue hashFile(const Path& path, int64_t size);
    // Writes the whole tree and indexes it anew.
    bool writeShareXml();

    ShareItem* _findItem(const std::string& treePath) const;
    void _updateRootSize(ShareItem* item);
    // Below the parent, or at the top without one; then the root's size follows.
    void placeNewItem(ShareItem* parent, ShareItem* item);
    static std::string joinTreePath(const std::string& parent, const std::string& name);

    // Rescan and the primitives shared with the root operations and loading.
    bool _updateItem(const std::string& parentTreePath, const std::string& name, const Path& path);
    bool _scanDir(const std::string& treePath, const Path& path);
    bool _addDir(const std::string& parentTreePath, const std::string& name, const Path& path);
    bool _addFile(const std::string& parentTreePath, const std::string& name, const Path& path,
                  const TTHValue& tth, int64_t size, int64_t modified);
    void _removeItem(ShareItem* item);
    static bool _containsFile(const Path& path, bool recursive);
    // Takes the item out of the tree and deletes it (under the lock), when there is one.
    void removeItemAt(const std::string& treePath);
    // The item at the tree path when it stands for the path (under the lock). An item of
    // the other kind (a file replaced by a folder, or the reverse) is removed; one for
    // another path whose name differs only in case (Linux allows both) keeps its place
    // and sets `taken`: the first one listed wins.
    ShareItem* itemFor(const std::string& treePath, const Path& path, bool& taken);
    // Checks the parent and the name for a new item; the parent, or null at the top.
    bool canAddItem(const std::string& parentTreePath, const std::string& key, ShareItem*& parent);
    // After a read error: the path is still the kind of thing its item stands for.
    static bool isStillThere(const Path& path);
    // A file changed on disk: new values, with the sizes above it kept in step.
    void replaceFileValues(ShareItem* item, const TTHValue& tth, int64_t size, int64_t modified);

    void saveIfRootsChanged();
    // The save of root changes: the listener runs once share.xml holds them, and the
    // search index and file lists take them in after it.
    bool saveRoots();
    static void returnFreedMemory();

    // share.xml.
    class Loader;
    // Under the lock: the roots read from share.xml join the tree, except one that a root
    // operation made meanwhile clashes with.
    void takeLoadedItems(CHash<ShareItem*>& loaded);
    void indexItems(const ShareItem::Children& items);
    static void writeItems(XmlStreamWriter& xml, const ShareSnapshot& snapshot, size_t begin, size_t end,
                           bool topLevel);

    // Where the element of each top-level item lies in share.xml as this process last
    // wrote it, by key, and the file's size then.
    struct StoredLayout
    {
        std::map<std::string, std::pair<uint64_t, uint64_t>> elements;
        uint64_t size = 0;
        bool known = false;
    };
    // A top-level element of share.xml being written: a top-level entry of the snapshot, or
    // the bytes [begin, end) of the share.xml it replaces.
    struct StoredPiece
    {
        std::string key;
        size_t entry = 0;
        uint64_t begin = 0;
        uint64_t end = 0;
        bool copied = false;
    };
    // Writes the top-level items changed by root operations and copies the others from
    // share.xml; false in `possible` when share.xml is not as this process wrote it.
    bool writeChangedRoots(bool& possible);
    // After a write that did not reach the disk: the next tick writes the whole tree.
    void putOffSave();
    // After a write that reached the disk: the elements as written, and the root changes
    // they took in no longer outdated.
    void noteWritten(const StoredLayout& layout, uint64_t rootChanges);
    void refreshIndex();
    static bool writeFileSafely(const ShareSnapshot& snapshot, const std::vector<StoredPiece>& pieces,
                                const std::string& path, StoredLayout& layout);
    static void copyStoredBytes(File& stored, uint64_t begin, uint64_t end, XmlStreamWriter& xml);
    // The hidden and system settings, and for a root (or a folder) what the share never
    // enters: a link to a folder, a kernel file system.
    static bool isShareablePath(const Path& path, bool checkFileSystem);

    // A root that a new folder root takes in, while it is being placed.
    struct TakenInRoot
    {
        std::string key;
        FileInfo info;
        ShareItem* item;   // null when the root had no item yet
        bool placed;
    };
    bool placeTakenInItem(const std::string& key, const Path& root, ShareItem* item);
    void undoTakeIn(const std::string& key, const std::vector<TakenInRoot>& takenIn);

    // File lists.
    static void writeFileList(const ShareSnapshot& snapshot, OutputStream& stream);
    static void writeListItems(XmlStreamWriter& xml, const ShareSnapshot& snapshot, size_t begin, size_t end);
    void clearCaches();

    SharedBuffer m_fileList;
    SharedBuffer m_fileListBz2;
    // Counts the clearings of the caches: a list built from a copy that a save or load
    // has since overtaken is handed out but not kept.
    uint64_t m_listGeneration = 0;
    // One save at a time, each writing the copy it took, so an older copy never lands
    // after a newer one. Taken before the tree's lock, never inside it.
    std::mutex m_saveLock;
    ShareIndex m_index;
    CHash<ShareItem*> m_items;
    FileInfoMap m_roots;
    mutable std::recursive_mutex m_lock;
    mutable std::mutex m_rootsLock;
    ShareHasher* m_hasher = nullptr;
    std::function<void()> m_saveListener;
    std::atomic<uint64_t> m_rootChanges {0};
    std::atomic<uint64_t> m_storedRootChanges {0};
    std::atomic<uint64_t> m_triedRootChanges {0};
    bool m_changed = false;
    // A root was added or removed since the last save.
    std::atomic<bool> m_rootsChanged {false};
    // The last save did not reach the disk.
    std::atomic<bool> m_saveFailed {false};
    std::atomic<bool> m_stopping {false};
    // share.xml could not be read whole: it is kept as share.xml.bad before the first
    // write, so that what was not read is never lost. Guarded by the save lock.
    bool m_keepOriginal = false;
    // Guarded by the save lock.
    StoredLayout m_layout;
    // Top-level items whose element in share.xml a root change outdated, with the number
    // of that change. Under the tree's lock.
    std::map<std::string, uint64_t> m_outdatedTops;
    // Roots whose last rescan made no item (a file root that could not be hashed): tried
    // again after RescanInterval, not at every tick.
    std::map<std::string, int64_t> m_failedAt;
};

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class XmlStreamWriter;

// The saves of one list file (XmlFile), coalesced and in order. Every change counts; a
// save covers every change counted before it. A change that comes with a record (the
// element that says its entry's state) is appended to the list's journal (ListJournal);
// the whole list is written instead when a change came without one, when an append
// failed, or when the journal has grown to the size of the list, so a change costs about
// the same however long the list is. The save starts at the end of the loop turn that
// made the change, and while it is written on the list thread later changes wait and go
// out together in the next save: a burst of changes costs a few writes however fast it
// comes. Whoever may answer only once a change is stored waits for it. Without a running
// list thread a save is written at once. Engine loop only.
class ListStore
{
public:
    // Writes the document element (the declaration is written before it).
    using Build = std::function<void(XmlStreamWriter&)>;
    // true: stored; false: the save that covered the change failed (logged).
    using Done = std::function<void(bool stored)>;

    ListStore(std::function<std::string()> path, Build build);
    ~ListStore();
    ListStore(const ListStore&) = delete;
    ListStore& operator=(const ListStore&) = delete;

    // Counts a change; saved at the end of the loop turn or after the save being written
    // (after a failed save, by the next flush()). The next save writes the whole list.
    void changed();
    // Counts a change that `record` describes: it writes one element saying the state of
    // the changed entry afterwards (a removed entry included).
    using Record = std::function<void(XmlStreamWriter&)>;
    void changed(const Record& record);
    // Saves what is not stored yet now, behind any save being written. False when a save
    // written at once failed.
    bool flush();
    // Writes the whole list now (also what counts as no change: a list's source nicks).
    bool save()
    {
        changed();
        return flush();
    }
    // Every change counted so far is stored.
    bool isStored() const;
    // The last save failed (a full or read-only disk): the changes not stored yet wait for
    // the retry of flush().
    bool waitsForRetry() const;
    // `done` once the changes counted so far are stored or a save covering them failed;
    // at once when they are stored. After a failed save, changes are tried again only by
    // flush(): until then they are answered false at once. Outcomes run on the loop; a
    // store gone by then drops them.
    void whenStored(Done done);
    // Appended records are on the disk itself within a second: the upkeep tick calls this.
    void syncJournal();
    // Whole-list writes given so far (tests count them).
    uint64_t getSaveCount() const;
    // Journal appends given so far, and the bytes of every save and append.
    uint64_t getAppendCount() const;
    uint64_t getBytesGiven() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class SimpleXML;

// The changes made to a list file since it was last written whole, one record each, in
// the file beside it (path + ".journal"). A change then costs the append of its record
// instead of a rewrite of the whole list; a whole save empties the journal. A record is
// one XML element that says the state of one entry after the change, so reading a record
// twice gives the same list: a stop between the whole save and the journal's removal
// loses nothing. A record is framed by its length: a torn or foreign tail is refused,
// never misread. An object keeps its journal open between appends; its calls run on the
// list thread one at a time (or at once without one).
class ListJournal
{
public:
    ListJournal() = default;
    ~ListJournal();
    ListJournal(const ListJournal&) = delete;
    ListJournal& operator=(const ListJournal&) = delete;

    static std::string pathOf(const std::string& listPath);

    // The mark element that names a list's text (its size and a hash of its bytes).
    static std::string markOf(const std::string& listText);
    // Adds the framing of one record (an element's text) to `records`.
    static void frame(std::string& records, const std::string& element);

    // Appends framed records. On failure (logged) the journal is cut back to what it held
    // before, so a half-written record never stays behind.
    bool append(const std::string& listPath, const std::string& records);
    // Makes the appended records survive a power cut (they survive a killed program once
    // written), with the journal's name in its folder when this object made it. False
    // (logged) when that fails; nothing when there is no journal.
    bool sync(const std::string& listPath);
    // A whole save: the list's text replaces the list file (XmlFile::writeText) and the
    // journal goes. A stop between the two must not apply older records over the newer
    // list, so a mark naming the new text goes into the journal first, and reaches the
    // disk before the new list does: reading skips every record before the last mark that
    // names the list as it is.
    bool replaceList(const std::string& listPath, const std::string& text);

    // Calls `apply` for each record in order with the reader on its element. False when a
    // record could not be read (logged; the ones after it are left out and the journal
    // is kept beside itself as ".bad"); true also when there is no journal.
    static bool read(const std::string& listPath, const std::function<void(SimpleXML&)>& apply);

private:
    // The journal of `listPath` open for appending at its end; false (logged) when it
    // cannot be opened.
    bool open(const std::string& listPath);
    void close();

    std::string m_path;   // of the open journal
    int m_fd = -1;
    off_t m_size = 0;     // its length: where a failed append is cut back to
    bool m_created = false;   // made by this object, its folder not flushed since
};

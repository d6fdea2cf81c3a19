#pragma once

#include <cstddef>
#include <string>

class DiskWorker;
class SimpleXML;

// Whole-file XML storage of the download lists and the sources cache.
class XmlFile
{
public:
    // Writes the declaration and the tree to path + ".new" and renames that over the path,
    // creating the folders on the way. rename(2) replaces the old file in one step, so a
    // crash or a full disk leaves the old file or the new one, never half of either; the
    // new file and then its folder are flushed, so the new file is on the disk itself when
    // this returns. False on failure, which is logged; the old file then stays as it was.
    static bool save(const std::string& path, const SimpleXML& xml);
    // Writes a whole text (declaration included) the way save() writes a tree.
    static bool writeText(const std::string& path, const std::string& text);
    // The thread of the list saves, while it runs: a thread of its own, so that a save
    // never waits behind the data of the files. Null otherwise (saves are then written at
    // once, by the caller).
    static DiskWorker* listWorker();
    // Reads and parses the whole file; throws FileException or SimpleXMLException.
    static void load(const std::string& path, SimpleXML& xml);
    // A file that could not be read whole would lose its unread part at the next save:
    // the original goes beside it first, as ".bad" (".bad1" and on when that name is taken).
    static void keepBadCopy(const std::string& path);
};

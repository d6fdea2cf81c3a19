#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class SimpleXML;

// Whole-file XML storage of the download lists and the sources cache.
class XmlFile
{
public:
    // Writes the declaration and the tree to path + ".new" and renames that over the path,
    // creating the folders on the way. rename(2) replaces the old file in one step, so a
    // crash or a full disk leaves the old file or the new one, never half of either. False
    // on failure, which is logged; the old file then stays as it was.
    static bool save(const std::string& path, const SimpleXML& xml);
    // As save(), but the text made here is written on the disk thread, behind every disk
    // job given before it (the data an entry names, earlier saves of either list): one
    // queue, so an older text never lands over a newer one, and the engine loop never
    // waits for the disk. `pending` counts the saves not yet reported back to the loop.
    // At once when the disk thread does not run. False when the text cannot be made or
    // (at once) written; a failed write on the thread is logged there.
    static bool saveInOrder(const std::string& path, const SimpleXML& xml, const std::shared_ptr<size_t>& pending);
    // Saves are written on the disk thread (else at once, by the caller).
    static bool savesOnDiskThread();
    // Runs `then` on the loop once the saves given so far are reported back; at once when
    // the disk thread does not run.
    static void afterSaves(std::function<void()> then);
    // Reads and parses the whole file; throws FileException or SimpleXMLException.
    static void load(const std::string& path, SimpleXML& xml);
};

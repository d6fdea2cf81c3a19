#pragma once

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
    // Reads and parses the whole file; throws FileException or SimpleXMLException.
    static void load(const std::string& path, SimpleXML& xml);
};

#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Path.h"
#include "TTHValue.h"

class DownloadInfo;
class SimpleXML;
class XmlStreamWriter;

// The attributes of one "Download" element of downloads.xml and completed.xml, read as
// text; a missing attribute reads as empty text.
struct ListEntry
{
    TTHValue tth;          // empty unless "tth" held exactly 39 characters
    int64_t size = 0;
    Path folder;           // "path", a folder
    std::string name;
    std::string temp;      // "temp": the data file (downloads.xml only)
    std::string priority;  // downloads.xml only
    timeval timeAdded {0, 0};

    // The current child of the reader.
    static ListEntry read(const SimpleXML& xml);
    // Calls `take` for every "Download" under the root "Downloads" of the file whose "tth"
    // has 39 characters, in file order, with the reader on that element. True when the
    // whole list was read; false without a file or root, or when an exception (logged)
    // stopped the reading after the entries taken so far. A file that exists but was not
    // read whole is first copied beside itself as ".bad".
    static bool readFile(const std::string& path, const std::function<void(const ListEntry&, SimpleXML&)>& take);
    // "tth", "size", "path", "name" on the element just started.
    static void writeAttributes(XmlStreamWriter& xml, const DownloadInfo& info);
    // "time_sec", "time_usec": signed 32-bit each.
    static void writeTime(XmlStreamWriter& xml, const timeval& time);
};

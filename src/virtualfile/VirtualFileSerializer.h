#pragma once

#include <string>

class TTHValue;
class VirtualFile;

// The side file of a partial virtual file with a data file: the chunks already written
// into the data file, so a download resumes after a restart. It lies in the incomplete
// folder as "<TTH>.xml":
//   <File tth="<TTH>"><Size>bytes</Size><Chunks><Chunk offset="o" size="s"/>...</Chunks></File>
// Failures are logged and never reported to the caller.
class VirtualFileSerializer
{
public:
    static std::string getPath(const TTHValue& tth);
    // Lists the released chunks; written to "<path>.new", which then replaces the old file.
    static void save(const VirtualFile& file);
    // The two halves of save(): the list as it stands (empty when it cannot be built), and
    // the write, which touches nothing of the file and so may run on another thread.
    static std::string makeText(const VirtualFile& file);
    static void write(const TTHValue& tth, const std::string& text);
    // Enters the chunks the side file lists (only when the data file holds anything).
    static void load(VirtualFile& file);
    static void remove(const TTHValue& tth);
};

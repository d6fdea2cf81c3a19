#pragma once

#include <string>

#include "TTHValue.h"

class VirtualFile;
class VirtualFileChunk;

// The side file of a partial virtual file with a data file: the chunks already written
// into the data file, so a download resumes after a restart. It lies in the incomplete
// folder as "<TTH>.xml":
//   <File tth="<TTH>"><Size>bytes</Size><Chunks><Chunk offset="o" size="s"/>...</Chunks></File>
// Failures are logged; a side file that could not be written is the file's to try again.
class VirtualFileSerializer
{
public:
    static std::string getPath(const TTHValue& tth);
    // Enters the chunks the side file lists; the side file of an empty data file is removed.
    static void load(VirtualFile& file);
    static void remove(const TTHValue& tth);

private:
    friend class SideFileClaim;
    // The chunks the claim may name (empty when the list cannot be built).
    static std::string makeText(const VirtualFile& file);
    // Written to "<path>.new", which then replaces the old file; false (and no ".new"
    // left) when that failed.
    static bool write(const TTHValue& tth, const std::string& text, bool logFailure);
};

// The one way a side file is written, and the rule for what it claims: only the chunks
// whose write was reported back before the data file's flush started, and the list is
// written only after that fsync succeeded. Chunks written while the flush runs wait for
// the next one, so a claimed chunk is never a hole after a power loss.
class SideFileClaim
{
public:
    // Taken just before the flush starts.
    explicit SideFileClaim(const VirtualFile& file);
    // After the flush: writes the list only when it succeeded; whether the list was
    // written. A failure is logged only with `logFailure` (a retry of one that failed is
    // not). Touches nothing of the file, so it may run on the flush's thread.
    bool afterFlush(bool flushed, bool logFailure = true) const;
    // Whether the list may name a chunk: its write was reported back.
    static bool mayClaim(const VirtualFileChunk& chunk);

private:
    TTHValue m_tth;
    std::string m_text;
};

// Fuzzes share.xml as the share reads it at start-up, and the file list built from what
// it took: the list must read back with every file of the tree in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileListCheck.h"
#include "FuzzFolder.h"
#include "share/ShareTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    // The folder the seeds share (relative paths read from inside the fuzz folder).
    static const bool made = [] {
        std::filesystem::create_directories("shared/sub");
        FuzzFolder::write("shared/a.avi", reinterpret_cast<const uint8_t*>("a"), 1);
        FuzzFolder::write("shared/sub/b.mkv", reinterpret_cast<const uint8_t*>("b"), 1);
        return true;
    }();
    (void)made;
    FuzzFolder::write(dataPath + "share.xml", data, size);
    ShareTree tree;
    tree.load();
    checkFileList(tree);
    return 0;
}

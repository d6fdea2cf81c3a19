// Fuzzes the file-list builder with hostile names: each line of the input is the name of
// a shared file, and the list must read back whatever the names hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FileListCheck.h"
#include "FuzzFolder.h"
#include "Path.h"
#include "TTHValue.h"
#include "share/ShareTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    static const TTHValue tth(std::string(38, 'B') + "Q");
    static const Path shared = [] {
        const std::string path = folder.root() + "/shared.bin";
        FuzzFolder::write(path, reinterpret_cast<const uint8_t*>("x"), 1);
        return Path(path, Path::File);
    }();
    ShareTree tree;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        tree.addFile(text.substr(begin, end - begin), shared, tth, 1);
        begin = end + 1;
    }
    checkFileList(tree);
    return 0;
}

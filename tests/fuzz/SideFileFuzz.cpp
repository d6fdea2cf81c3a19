// Fuzzes the side file of a partial download: whatever it holds, the chunks it enters lie
// inside the file and the data file, and none overlaps another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzFolder.h"
#include "Path.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace
{
constexpr uint64_t FileSize = 1000;
constexpr uint64_t DataSize = 600;   // the data file holds the first 600 bytes so far
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    static const TTHValue tth(std::string(38, 'B') + "Q");
    static const std::string dataFile = incompletePath + "movie.avi.dctmp";
    // Written anew each time: the last run's file may have grown.
    static const std::string bytes(DataSize, 'x');
    FuzzFolder::write(dataFile, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    FuzzFolder::write(VirtualFileSerializer::getPath(tth), data, size);

    VirtualFile file(tth, FileSize, Path(dataFile, Path::File), false);
    uint64_t end = 0;
    for (const auto& entry : file.getChunks()) {
        const VirtualFileChunk* chunk = entry.second.get();
        if (chunk->getOffset() < end || chunk->getSize() > DataSize || chunk->getOffset() > DataSize - chunk->getSize())
            std::abort();
        end = chunk->getOffset() + chunk->getSize();
    }
    return 0;
}

// Data files hold descriptors only while they are among the ones used last: a queue many
// times the descriptor limit still has every data file, and each one is written and read
// through descriptors opened again on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DescriptorLimit.h"
#include "File.h"
#include "OpenFds.h"
#include "Path.h"
#include "Settings.h"
#include "TestContent.h"
#include "VirtualFileTestKit.h"
#include "virtualfile/OpenDataFiles.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace vftest;

namespace
{
constexpr uint64_t FileSize = 3000;


class OpenDataFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = VirtualFileManager::getInstance();
        Settings::getInstance()->set(Settings::IntSetting::DownloadBufferSize, 1000);
        Settings::getInstance()->set(Settings::IntSetting::DownloadMinChunkSize, 1000);
    }
    void TearDown() override
    {
        // Without their side files: a thousand closes would each flush one.
        for (_VirtualFileHandle* handle : m_handles) {
            m_manager->deleteSideFile(handle->getTTH());
            m_manager->closeHandle(handle);
        }
        EXPECT_EQ(m_manager->openFileCount(), 0u);
        EXPECT_EQ(m_manager->getOpenDataFiles().openCount(), 0u);
        VirtualFileManager::destroyInstance();
        Settings::destroyInstance();
    }

    std::string partPath(int n) const { return m_folder.dataFile("file" + std::to_string(n) + ".part"); }

    _VirtualFileHandle* open(int n)
    {
        m_handles.push_back(m_manager->openFile(TTHValue(numberedTTHText(n)), FileSize, Path(partPath(n), Path::File), false));
        return m_handles.back();
    }

    // Requests, fills and completes the next chunk of the file.
    void completeChunk(_VirtualFileHandle* handle)
    {
        VirtualFileChunk* chunk = m_manager->requestChunk(handle, 1000);
        ASSERT_NE(chunk, nullptr);
        fill(chunk);
        m_manager->chunkDone(handle, chunk);
    }

    IncompleteFolder m_folder;
    VirtualFileManager* m_manager = nullptr;
    std::vector<_VirtualFileHandle*> m_handles;
};
} // namespace

TEST_F(OpenDataFilesTest, aQueueFourTimesTheDescriptorLimitKeepsEveryDataFile)
{
    constexpr int Limit = 256;
    const int before = openFdCount();
    ASSERT_LT(before, Limit / 2);
    DescriptorLimit limit(Limit);
    ASSERT_TRUE(limit.ok());
    constexpr int Files = 4 * Limit;
    for (int n = 0; n < Files; ++n) {
        _VirtualFileHandle* handle = open(n);
        ASSERT_TRUE(handle->getFile().hasDataFile()) << n << ": " << handle->getErrorText();
        ASSERT_FALSE(handle->hasError()) << n << ": " << handle->getErrorText();
        ASSERT_TRUE(File::exists(partPath(n))) << n;
    }
    const size_t bound = OpenDataFiles::capacityForLimit(Limit);
    EXPECT_LE(m_manager->getOpenDataFiles().openCount(), bound);
    EXPECT_LE(openFdCount(), before + static_cast<int>(bound));

    // Every file stores a chunk and reads it back, each through a descriptor opened again.
    for (int n = 0; n < Files; ++n) {
        ASSERT_NO_FATAL_FAILURE(completeChunk(m_handles[n]));
        ASSERT_FALSE(m_handles[n]->hasError()) << n << ": " << m_handles[n]->getErrorText();
        ASSERT_EQ(m_handles[n]->getWritten(), 1000u) << n;
    }
    for (int n = 0; n < Files; ++n) {
        std::string read(1000, '\0');
        ASSERT_EQ(m_handles[n]->read(&read[0], 1000), 1000) << n;
        ASSERT_EQ(read, bytes(0, 1000)) << n;
        ASSERT_EQ(m_folder.box().readFile("Downloads/file" + std::to_string(n) + ".part").substr(0, 1000), bytes(0, 1000)) << n;
    }
    EXPECT_LE(m_manager->getOpenDataFiles().openCount(), bound);
    EXPECT_LE(openFdCount(), before + static_cast<int>(bound));
}

// The one used least recently gives its descriptor back first; a use keeps a file open.
TEST_F(OpenDataFilesTest, theLeastRecentlyUsedDataFileIsClosedFirst)
{
    m_manager->getOpenDataFiles().setCapacity(2);
    _VirtualFileHandle* a = open(0);
    _VirtualFileHandle* b = open(1);
    ASSERT_NO_FATAL_FAILURE(completeChunk(a));
    _VirtualFileHandle* c = open(2);
    EXPECT_TRUE(a->getFile().isDataFileOpen());
    EXPECT_FALSE(b->getFile().isDataFileOpen());
    EXPECT_TRUE(c->getFile().isDataFileOpen());

    std::string read(1000, '\0');
    ASSERT_EQ(a->read(&read[0], 1000), 1000);   // a is the latest again
    ASSERT_NO_FATAL_FAILURE(completeChunk(b));   // b opens, c goes
    EXPECT_TRUE(a->getFile().isDataFileOpen());
    EXPECT_TRUE(b->getFile().isDataFileOpen());
    EXPECT_FALSE(c->getFile().isDataFileOpen());
    EXPECT_EQ(m_manager->getOpenDataFiles().openCount(), 2u);
}

// A data file removed while it held no descriptor is not made again empty: the file
// reports the error, and a read of a stored chunk fails instead of serving zeros. Its
// stored chunk is forgotten: when the download is continued (the error's retry opens the
// file again), a new data file starts without it, and the chunk is fetched again.
TEST_F(OpenDataFilesTest, aDataFileGoneWhileClosedIsAnErrorNotANewEmptyFile)
{
    m_manager->getOpenDataFiles().setCapacity(1);
    _VirtualFileHandle* a = open(0);
    ASSERT_NO_FATAL_FAILURE(completeChunk(a));
    m_manager->saveSideFiles();
    open(1);
    ASSERT_FALSE(a->getFile().isDataFileOpen());
    File::deleteFile(partPath(0));

    std::string read(1000, '\0');
    EXPECT_EQ(a->read(&read[0], 1000), -1);
    EXPECT_TRUE(a->hasError());
    EXPECT_NE(a->getErrorText().find("deleted"), std::string::npos) << a->getErrorText();
    EXPECT_FALSE(File::exists(partPath(0)));
    EXPECT_FALSE(File::exists(VirtualFileSerializer::getPath(a->getTTH())));

    m_manager->reopenFile(a);
    EXPECT_FALSE(a->hasError()) << a->getErrorText();
    EXPECT_TRUE(File::exists(partPath(0)));
    EXPECT_EQ(a->getWritten(), 0u);
    EXPECT_EQ(a->read(&read[0], 1000), 0);   // not there yet, never zeros
    VirtualFileChunk* again = m_manager->requestChunk(a, 1000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getOffset(), 0u);
    m_manager->returnChunk(a, again);
}

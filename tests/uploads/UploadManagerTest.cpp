// Upload slots (with slot-free streams among the running uploads), the speed limiter,
// the /uploads answer, turning uploads off, and connections that go away mid-upload.
#include <gtest/gtest.h>

#include "../virtualfile/VirtualFileTestKit.h"
#include "Settings.h"
#include "UploadTestKit.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

using namespace uptest;
using namespace vftest;

namespace
{
// Fixture around the UploadManager singleton: its clock reads m_now, so a test moves time by
// assigning to m_now; it polls on m_poller, and m_finished records each finished upload.
class UploadManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = UploadManager::getInstance();
        m_manager->setClock([this] { return m_now; });
        m_manager->setPoller(&m_poller);
        m_manager->addListener(&m_finished);
        m_files = VirtualFileManager::getInstance();
    }
    void TearDown() override
    {
        // Connections are destroyed first so that each one leaves the manager before the counts
        // are checked; the singletons are then destroyed so the next test starts from fresh state.
        m_connections.clear();
        EXPECT_EQ(m_manager->getConnectionCount(), 0u);
        EXPECT_EQ(m_files->openFileCount(), 0u);
        UploadManager::destroyInstance();
        VirtualFileManager::destroyInstance();
        Settings::destroyInstance();
    }

    // The fixture keeps ownership through m_connections; the manager only gets the raw pointer.
    TestUploadConnection* connect()
    {
        m_connections.push_back(std::make_unique<PairedConnection>(m_poller));
        TestUploadConnection* connection = m_connections.back()->connection.get();
        m_manager->addConnection(connection);
        return connection;
    }

    // Writes a file of `size` bytes named after `last` into the sandbox and opens it under
    // tth(last), so different letters give different files and hashes.
    _VirtualFileHandle* openShared(char last = 'Q', uint64_t size = 1000)
    {
        const std::string path = m_box.writeFile(std::string("share/file") + last + ".avi", bytes(0, size));
        return m_files->openFile(tth(last), size, Path(path, Path::File), true);
    }

    Poller m_poller;
    Sandbox m_box;
    // The start time sits a quarter of a second into second 1000, which the limiter test uses as
    // its first mark.
    timeval m_now {1000, 250000};
    UploadManager* m_manager = nullptr;
    VirtualFileManager* m_files = nullptr;
    FinishedRecorder m_finished;
    std::vector<std::unique_ptr<PairedConnection>> m_connections;
};
} // namespace

TEST_F(UploadManagerTest, slotFreeStreamIsNeverRefusedButTakesAPlace)
{
    Settings::getInstance()->set(Settings::IntSetting::UploadSlots, 2);
    TestUploadConnection* stream = connect();
    TestUploadConnection* first = connect();
    TestUploadConnection* second = connect();
    TestUploadConnection* another = connect();

    _VirtualFileHandle* streamHandle = openShared();
    // The last argument true starts a slot-free stream; it still occupies one of the two places.
    ASSERT_NE(m_manager->startUpload(stream, streamHandle, 0, 1000, true), nullptr);
    // The stream reads ahead as a reader of the file.
    EXPECT_EQ(m_files->findEntry(tth())->readers.size(), 1u);
    ASSERT_NE(m_manager->startUpload(first, m_files->duplicateHandle(streamHandle), 0, 1000, false), nullptr);
    _VirtualFileHandle* refused = m_files->duplicateHandle(streamHandle);
    // The stream and `first` fill both places, so this ordinary upload is refused.
    EXPECT_EQ(m_manager->startUpload(second, refused, 0, 1000, false), nullptr);
    EXPECT_EQ(second->getUpload(), nullptr);
    // A refused start leaves the handle with the caller, who must close it or TearDown finds an
    // open file.
    m_files->closeHandle(refused);   // still the caller's
    // All slots taken, yet another stream starts.
    ASSERT_NE(m_manager->startUpload(another, openShared('R'), 10, 990, true), nullptr);
    // Stream, first upload and the second stream are counted: three.
    EXPECT_EQ(m_manager->getUploadCount(), 3u);
    // A slot of 0 means no limit.
    Settings::getInstance()->set(Settings::IntSetting::UploadSlots, 0);
    EXPECT_NE(m_manager->startUpload(second, m_files->duplicateHandle(streamHandle), 0, 1000, false), nullptr);

    // Finishing tells the listener once, with the file's hash and a false flag.
    m_manager->finishUpload(first);
    EXPECT_EQ(first->getUpload(), nullptr);
    EXPECT_EQ(m_finished.tths, std::vector<std::string> {tth().toBase32()});
    EXPECT_EQ(m_finished.flags, std::vector<bool> {false});
    m_manager->finishUpload(first);   // nothing running: nothing happens
    EXPECT_EQ(m_finished.tths.size(), 1u);
}

// With a limit of 100 bytes per second, each whole second past the mark allows 100 bytes: at 1003
// the mark 1001 gives 2 × 100 = 200, at 1004 it gives 300.
TEST_F(UploadManagerTest, limiterAllowsWholeSecondsAndCatchesUpTwoAtMost)
{
    Settings::getInstance()->set(Settings::Int64Setting::UploadSpeed, 100);
    EXPECT_EQ(m_manager->getAllowedBytes(100), 0u);   // same second as the mark
    m_now.tv_sec = 1001;
    EXPECT_EQ(m_manager->getAllowedBytes(100), 100u);
    m_manager->addSentBytes(100);   // the mark moves to 1001
    EXPECT_EQ(m_manager->getAllowedBytes(100), 0u);
    m_manager->addSentBytes(50);   // less than a second's worth moves nothing
    m_now.tv_sec = 1003;
    EXPECT_EQ(m_manager->getAllowedBytes(100), 200u);
    m_now.tv_sec = 1004;
    EXPECT_EQ(m_manager->getAllowedBytes(100), 300u);
    // More than three idle seconds: two seconds' worth, from a mark one second back.
    m_now.tv_sec = 1010;
    EXPECT_EQ(m_manager->getAllowedBytes(100), 200u);
    // Asking again in the same second yields only 100, so the larger catch-up is handed out once.
    EXPECT_EQ(m_manager->getAllowedBytes(100), 100u);
}

TEST_F(UploadManagerTest, limiterGivesNothingWhileTheMeasuredSpeedIsAboveTheLimit)
{
    TestUploadConnection* connection = connect();
    Upload* upload = m_manager->startUpload(connection, openShared(), 0, 1000, false);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->sendBlock(1000), 1000u);
    // Finishing feeds the 1000 sent bytes into the manager's speed meter.
    m_manager->finishUpload(connection);   // the manager's meter counts whole uploads
    m_now.tv_sec = 1003;
    EXPECT_GT(m_manager->getUploadSpeed(), 0u);
    // A limit of 1 byte per second is below the measured speed, so nothing is allowed.
    EXPECT_EQ(m_manager->getAllowedBytes(1), 0u);
    // With a high limit the full three seconds count: 3 × 1,000,000.
    EXPECT_EQ(m_manager->getAllowedBytes(1000000), 3000000u);   // three seconds since the mark
}

TEST_F(UploadManagerTest, uploadsXmlGroupsPeersOfOneFile)
{
    // With no uploads the answer is an empty element.
    EXPECT_EQ(m_manager->getUploadsXml(),
              "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Uploads/>\r\n");
    _VirtualFileHandle* q = openShared('Q', 1000);
    ASSERT_NE(m_manager->startUpload(connect(), q, 0, 1000, false), nullptr);
    ASSERT_NE(m_manager->startUpload(connect(), m_files->duplicateHandle(q), 0, 1000, false), nullptr);
    ASSERT_NE(m_manager->startUpload(connect(), openShared('C', 20), 0, 20, false), nullptr);
    // The expected hashes read as 38 'B' characters followed by the file's letter, matching what
    // tth(last) produces.
    const std::string b = std::string(38, 'B');
    // One entry per file, C before Q; the two uploads of Q show as two peers.
    EXPECT_EQ(m_manager->getUploadsXml(),
              "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Uploads>\r\n"
              "\t<Upload>\r\n\t\t<TTH>" + b + "C</TTH>\r\n\t\t<FileName>fileC.avi</FileName>\r\n"
              "\t\t<Size>20</Size>\r\n\t\t<Speed>0</Speed>\r\n\t\t<Peers>1</Peers>\r\n\t</Upload>\r\n"
              "\t<Upload>\r\n\t\t<TTH>" + b + "Q</TTH>\r\n\t\t<FileName>fileQ.avi</FileName>\r\n"
              "\t\t<Size>1000</Size>\r\n\t\t<Speed>0</Speed>\r\n\t\t<Peers>2</Peers>\r\n\t</Upload>\r\n"
              "</Uploads>\r\n");
}

TEST_F(UploadManagerTest, turningOffClosesEveryConnection)
{
    TestUploadConnection* a = connect();
    TestUploadConnection* b = connect();
    // Setting the state it already has closes nothing.
    m_manager->setEnabled(true);   // no change
    m_manager->setEnabled(false);
    EXPECT_FALSE(m_manager->isEnabled());
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(b->getCloseReason(), "Upload functionality turned off");
    m_manager->setEnabled(true);
    // Re-enabling keeps the closed connections registered, since only their client removes them.
    EXPECT_TRUE(m_manager->hasConnection(a));   // until its client frees it
}

TEST_F(UploadManagerTest, deletedConnectionEndsItsUploadAndClosesTheHandle)
{
    TestUploadConnection* connection = connect();
    ASSERT_NE(m_manager->startUpload(connection, openShared(), 0, 1000, false), nullptr);
    // Destroying the connection mid-upload must end the upload, tell the listener and close the
    // file handle.
    m_connections.clear();
    EXPECT_EQ(m_manager->getUploadCount(), 0u);
    EXPECT_EQ(m_finished.tths.size(), 1u);
    EXPECT_EQ(m_files->openFileCount(), 0u);
}

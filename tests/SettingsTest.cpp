/*
 * Tests the Settings singleton inside a private sandbox. SetUp points the global dataPath into the
 * sandbox and rebuilds the instance, so every default that derives from the path lands there, and
 * TearDown destroys the instance and restores the path. Values go in through set and come out
 * through get and isSet. save writes a file that is compared byte for byte with a golden asset and
 * read back with load. Load tests build conf.xml text with confWith and check the corrections
 * applied after a good load, and that a broken or missing file changes nothing and logs an error.
 * Two threaded tests check that the file never vanishes during a save and that readers never see a
 * half-written value.
 */
#include "Settings.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DataPaths.h"
#include "Log.h"
#include "Sandbox.h"

using S = Settings::StrSetting;
using I = Settings::IntSetting;
using L = Settings::Int64Setting;

namespace
{
// Starts capturing standard output once the log's earlier lines are out of the way.
void captureLog()
{
    Log::flush();
    testing::internal::CaptureStdout();
}

// The log lines written since captureLog, once the log's writer thread has written them.
std::string capturedLog()
{
    Log::flush();
    return testing::internal::GetCapturedStdout();
}

// Reads an asset whole, in binary mode so the CR LF line ends survive the byte-for-byte
// comparison. A missing asset gives an empty string, so it shows up as a mismatch rather than a
// crash.
std::string readAsset(const std::string& name)
{
    std::ifstream in(std::string(QUARN_TEST_ASSETS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Wraps setting elements in the declaration, root, tabs and CR LF layout that save writes, so load
// cases state only the elements they care about.
std::string confWith(const std::string& settingsContent)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
           "<Tamsken>\r\n\t<Settings>\r\n" + settingsContent + "\t</Settings>\r\n</Tamsken>\r\n";
}
} // namespace

class SettingsTest : public ::testing::Test
{
protected:
    // dataPath is redirected before the instance is rebuilt because defaults such as
    // DownloadDirectory and the config path are taken from it. An instance built earlier would
    // point at the real data folder.
    void SetUp() override
    {
        m_savedDataPath = dataPath;
        dataPath = m_sandbox.path() + "/data/";
        Settings::destroyInstance();
        m_settings = Settings::getInstance();
    }

    // The instance is destroyed before the path is restored, so the next test's SetUp builds its
    // own from its own sandbox.
    void TearDown() override
    {
        Settings::destroyInstance();
        dataPath = m_savedDataPath;
    }

    // Loads the text as conf.xml into a fresh object.
    Settings& loadFresh(const std::string& text)
    {
        // Destroying first means load starts from an object with nothing set, so values set
        // earlier in the test do not leak in. m_settings is re-read so that later calls in the
        // test reach the new object.
        Settings::destroyInstance();
        m_settings = Settings::getInstance();
        // writeFile returns the path it wrote, which load then reads.
        m_settings->load(m_sandbox.writeFile("conf.xml", text));
        return *m_settings;
    }

    Sandbox m_sandbox;
    Settings* m_settings = nullptr;
    std::string m_savedDataPath;
};

// Each listed key must report its default while isSet stays false, so a default is a fallback and
// not a stored value. DownloadDirectory's default sits under the redirected dataPath and ends in a
// separator.
TEST_F(SettingsTest, startsWithDefaultsAndNothingSet)
{
    const std::string data = m_sandbox.path() + "/data/";
    const std::pair<S, std::string> strings[] = {
        {S::BindAddress, "0.0.0.0"}, {S::HubHost, "localhost"}, {S::PortCheckerHost, "localhost"},
        {S::Nick, ""}, {S::ConnectionMode, "auto"}, {S::ExternalIp, ""},
        {S::DownloadDirectory, data + "Downloads/"}, {S::AnalyticsCollector, ""},
    };
    for (const auto& [key, value] : strings) {
        EXPECT_EQ(m_settings->get(key), value) << Settings::getName(key);
        EXPECT_FALSE(m_settings->isSet(key)) << Settings::getName(key);
    }
    const std::pair<I, int32_t> ints[] = {
        {I::HTTPPort, 0}, {I::TCPPort, 0}, {I::UDPPort, 0}, {I::HubPort, 411},
        {I::PortCheckerPort, 80}, {I::DownloadSlots, 30}, {I::DownloadMaxChunkSize, 4194304},
        {I::DownloadMinChunkSize, 49152}, {I::DownloadBufferSize, 52428800}, {I::UploadSlots, 30},
        {I::SearchTimeout, 10}, {I::AutoSearchInterval, 600}, {I::MinSearchInterval, 15},
        {I::EnableSendFilelist, 1}, {I::IgnoreShareHidden, 1}, {I::IgnoreShareSystem, 1},
        {I::DoNotShareDownloaded, 0},
    };
    for (const auto& [key, value] : ints) {
        EXPECT_EQ(m_settings->get(key), value) << Settings::getName(key);
        EXPECT_FALSE(m_settings->isSet(key)) << Settings::getName(key);
    }
    EXPECT_EQ(m_settings->get(L::DownloadSpeed), 0);
    EXPECT_EQ(m_settings->get(L::UploadSpeed), 0);
    EXPECT_FALSE(m_settings->isSet(L::UploadSpeed));

    EXPECT_EQ(m_settings->getConfigPath(), data + "conf.xml");
    // setConfigPath stores the given path as it is, with no dataPath prefix.
    m_settings->setConfigPath("/elsewhere/my.xml");
    EXPECT_EQ(m_settings->getConfigPath(), "/elsewhere/my.xml");
}

TEST_F(SettingsTest, emptyTextUnsetsAndBringsTheDefaultBack)
{
    m_settings->set(S::ConnectionMode, "passive");
    EXPECT_TRUE(m_settings->isSet(S::ConnectionMode));
    // Setting the empty string clears the flag instead of storing an empty value, so get falls
    // back to "auto" again.
    m_settings->set(S::ConnectionMode, "");
    EXPECT_FALSE(m_settings->isSet(S::ConnectionMode));
    EXPECT_EQ(m_settings->get(S::ConnectionMode), "auto");
    m_settings->set(I::HubPort, 0);   // a number is set whatever its value
    EXPECT_TRUE(m_settings->isSet(I::HubPort));
    EXPECT_EQ(m_settings->get(I::HubPort), 0);
}

// The nick needs escaping, UploadSpeed is 2^40 and so needs 64 bits, and HTTPPort is zero yet set.
// The saved text must match the golden asset, and saving again after a reload must reproduce it,
// which shows that load and save agree.
TEST_F(SettingsTest, savesOnlySetKeysInTableOrderAsTheGoldenFile)
{
    // Set out of table order; the file lists them in table order.
    m_settings->set(L::UploadSpeed, 1099511627776LL);
    m_settings->set(I::DoNotShareDownloaded, -1);
    m_settings->set(S::Nick, "\xD0\xA2\xD0\xBE\xD0\xBC & <Jerry> \"q\"");
    m_settings->set(I::UploadSlots, 5);
    m_settings->set(S::DownloadDirectory, "/srv/dl/");
    m_settings->set(I::HTTPPort, 0);
    m_settings->set(S::AnalyticsCollector, "http://127.0.0.1:8080");
    m_settings->set(S::ConnectionMode, "passive");
    m_settings->set(S::BindAddress, "127.0.0.1");
    m_settings->set(S::ExternalIp, "");   // empty: stays unset, not written

    const std::string path = m_sandbox.path() + "/conf.xml";
    ASSERT_TRUE(m_settings->save(path));
    EXPECT_EQ(m_sandbox.readFile("conf.xml"), readAsset("settings/conf.xml"));
    // save works through path + ".tmp", and none may be left behind after it succeeds.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    Settings& back = loadFresh(m_sandbox.readFile("conf.xml"));
    EXPECT_EQ(back.get(S::Nick), "\xD0\xA2\xD0\xBE\xD0\xBC & <Jerry> \"q\"");
    EXPECT_EQ(back.get(S::BindAddress), "127.0.0.1");
    EXPECT_EQ(back.get(S::ConnectionMode), "passive");
    EXPECT_EQ(back.get(S::DownloadDirectory), "/srv/dl/");
    EXPECT_EQ(back.get(S::AnalyticsCollector), "http://127.0.0.1:8080");
    EXPECT_EQ(back.get(I::UploadSlots), 5);
    EXPECT_EQ(back.get(I::DoNotShareDownloaded), -1);
    EXPECT_EQ(back.get(L::UploadSpeed), 1099511627776LL);
    EXPECT_TRUE(back.isSet(I::HTTPPort));
    EXPECT_FALSE(back.isSet(S::ExternalIp));
    EXPECT_FALSE(back.isSet(I::TCPPort));
    EXPECT_FALSE(back.isSet(L::DownloadSpeed));
    // A second save from the reloaded object must give identical bytes, so load followed by save
    // loses nothing for these keys.
    ASSERT_TRUE(back.save(path));
    EXPECT_EQ(m_sandbox.readFile("conf.xml"), readAsset("settings/conf.xml"));
}

TEST_F(SettingsTest, savesAnEmptySettingsElementWhenNothingIsSet)
{
    // With no key set, the Settings element is still written, self-closed, inside the usual
    // declaration and root.
    ASSERT_TRUE(m_settings->save(m_sandbox.path() + "/conf.xml"));
    EXPECT_EQ(m_sandbox.readFile("conf.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
              "<Tamsken>\r\n\t<Settings/>\r\n</Tamsken>\r\n");
}

// Each case loads one snippet and checks load's corrections. UploadSlots below 1 or unparsable
// becomes 1, while " 7x" is read as 7, and unparsable DownloadSlots becomes 0. ConnectionMode
// stays "passive" or "active" only in exact lower case, "active" also needs an ExternalIp, and
// anything else becomes "auto". DownloadDirectory gains a trailing '/' when it lacks one.
TEST_F(SettingsTest, loadCorrectsSlotsModeAndFolder)
{
    struct Case
    {
        const char* content;
        // The numeric key to check after load and its expected value; UploadSlots at 30, its
        // default, is used where the case is about another key.
        I intKey;
        int32_t intValue;
        const char* mode;
        // The expected folder, or nullptr where the case leaves the folder unchecked.
        const char* directory;
    };
    const Case cases[] = {
        {"<UploadSlots>-5</UploadSlots>", I::UploadSlots, 1, "auto", nullptr},
        {"<UploadSlots>0</UploadSlots>", I::UploadSlots, 1, "auto", nullptr},
        {"<UploadSlots>abc</UploadSlots>", I::UploadSlots, 1, "auto", nullptr},
        {"<UploadSlots> 7x</UploadSlots>", I::UploadSlots, 7, "auto", nullptr},
        {"<DownloadSlots>abc</DownloadSlots>", I::DownloadSlots, 0, "auto", nullptr},
        {"<ConnectionMode>ACTIVE</ConnectionMode>", I::UploadSlots, 30, "auto", nullptr},
        {"<ConnectionMode>active</ConnectionMode>", I::UploadSlots, 30, "auto", nullptr},
        {"<ConnectionMode>active</ConnectionMode><ExternalIp>1.2.3.4</ExternalIp>", I::UploadSlots,
         30, "active", nullptr},
        {"<ConnectionMode>passive</ConnectionMode>", I::UploadSlots, 30, "passive", nullptr},
        {"<ConnectionMode>bogus</ConnectionMode>", I::UploadSlots, 30, "auto", nullptr},
        {"<DownloadDirectory>/x/dl</DownloadDirectory>", I::UploadSlots, 30, "auto", "/x/dl/"},
        {"<DownloadDirectory>/x/dl/</DownloadDirectory>", I::UploadSlots, 30, "auto", "/x/dl/"},
        // '\' is an ordinary character in Linux names, not a separator.
        {"<DownloadDirectory>/x/dl\\</DownloadDirectory>", I::UploadSlots, 30, "auto", "/x/dl\\/"},
        // The first element of a name counts; the type attribute is not read.
        {"<UploadSlots type=\"string\">3</UploadSlots><UploadSlots>9</UploadSlots>", I::UploadSlots,
         3, "auto", nullptr},
    };
    for (const Case& c : cases) {
        // loadFresh keeps the cases independent, so a value loaded by one case is gone before the
        // next.
        Settings& s = loadFresh(confWith(c.content));
        EXPECT_EQ(s.get(c.intKey), c.intValue) << c.content;
        EXPECT_EQ(s.get(S::ConnectionMode), c.mode) << c.content;
        if (c.directory) {
            EXPECT_EQ(s.get(S::DownloadDirectory), c.directory) << c.content;
        }
    }
}

TEST_F(SettingsTest, emptyNickStaysUnsetAndIsNotWrittenBack)
{
    // The empty first Nick is the one that counts, so "second" is ignored and Nick stays unset.
    // save then writes no Nick element at all, while HubPort still loads.
    Settings& s = loadFresh(confWith("<Nick></Nick><Nick>second</Nick><HubPort>412</HubPort>"));
    EXPECT_FALSE(s.isSet(S::Nick));
    EXPECT_EQ(s.get(S::Nick), "");
    EXPECT_EQ(s.get(I::HubPort), 412);
    ASSERT_TRUE(s.save(m_sandbox.path() + "/out.xml"));
    EXPECT_EQ(m_sandbox.readFile("out.xml").find("Nick"), std::string::npos);
}

TEST_F(SettingsTest, anyRootNameAndNoSettingsElementStillCorrect)
{
    // The root's name is not checked: keys come from a Settings child of whatever root there is.
    Settings& s = loadFresh("<Other><Settings><HubPort>1</HubPort></Settings></Other>");
    EXPECT_EQ(s.get(I::HubPort), 1);

    // Without "Settings" no key is read, but a stored folder still gets its separator.
    s.set(S::DownloadDirectory, "/kept");
    // This uses load on the same object, not loadFresh, so HubPort 1 and the stored folder survive
    // for the checks below.
    s.load(m_sandbox.writeFile("conf.xml", "<Tamsken><HubPort>2</HubPort></Tamsken>"));
    EXPECT_EQ(s.get(I::HubPort), 1);
    EXPECT_EQ(s.get(S::DownloadDirectory), "/kept/");
}

// Each broken text must log a LOG_ERROR and leave every value as it was. Neither the truncated
// document's UploadSlots 9 nor its Nick is applied, and neither the folder nor the mode is
// corrected.
TEST_F(SettingsTest, missingOrCorruptFileKeepsEveryValue)
{
    m_settings->set(I::UploadSlots, 4);
    m_settings->set(S::DownloadDirectory, "/no/separator");
    m_settings->set(S::ConnectionMode, "active");   // no ExternalIp, yet no correction runs

    // A document cut short, a second root after a complete one, an empty file, and bytes that are
    // not XML: none of these may be applied even in part.
    const char* const broken[] = {
        "<Tamsken><Settings><UploadSlots>9</UploadSlots><Nick>x</Nick>",   // cut short
        "<Tamsken><Settings><UploadSlots>9</UploadSlots></Settings></Tamsken><Second/>",
        "",
        "\xFF\xFE<\0>",
    };
    for (const char* text : broken) {
        captureLog();
        m_settings->load(m_sandbox.writeFile("conf.xml", text));
        const std::string log = capturedLog();
        EXPECT_NE(log.find("LOG_ERROR: "), std::string::npos) << text;
        EXPECT_EQ(m_settings->get(I::UploadSlots), 4) << text;
        EXPECT_FALSE(m_settings->isSet(S::Nick)) << text;
        EXPECT_EQ(m_settings->get(S::DownloadDirectory), "/no/separator") << text;
        EXPECT_EQ(m_settings->get(S::ConnectionMode), "active") << text;
    }

    captureLog();
    const std::string missing = m_sandbox.path() + "/absent.xml";
    // A missing file logs a trace line with the exact path it tried, then an error, and keeps the
    // values.
    m_settings->load(missing);
    const std::string log = capturedLog();
    EXPECT_NE(log.find("LOG_TRACE: Config file is \"" + missing + "\"\n"), std::string::npos);
    EXPECT_NE(log.find("LOG_ERROR: "), std::string::npos);
    EXPECT_EQ(m_settings->get(I::UploadSlots), 4);
}

TEST_F(SettingsTest, failedSaveReportsFalseAndLeavesTheOldFile)
{
    // The existing file holds "old", so the check below can tell whether the failed save touched
    // it.
    const std::string path = m_sandbox.writeFile("conf.xml", "old");
    // The temporary file cannot be created where a folder of that name stands.
    m_sandbox.writeFile("conf.xml.tmp/blocker", "");
    m_settings->set(S::Nick, "new");
    captureLog();
    // save must report the failure, log a warning from Settings::save and leave conf.xml holding
    // "old".
    EXPECT_FALSE(m_settings->save(path));
    EXPECT_NE(capturedLog().find("LOG_WARN: Settings::save "),
              std::string::npos);
    EXPECT_EQ(m_sandbox.readFile("conf.xml"), "old");

    // A destination whose folder does not exist also makes save return false.
    EXPECT_FALSE(m_settings->save(m_sandbox.path() + "/no/such/folder/conf.xml"));
}

TEST_F(SettingsTest, configFileNeverDisappearsWhileSaving)
{
    const std::string path = m_sandbox.path() + "/conf.xml";
    ASSERT_TRUE(m_settings->save(path));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    // Polls the path without pause while the 40 saves run and counts every moment the file is
    // absent. The count must stay zero, so each save puts the new file in place without a gap.
    std::thread watcher([&] {
        while (!done.load())
            if (access(path.c_str(), F_OK) != 0)
                ++missing;
    });
    for (int i = 0; i < 40; ++i) {
        m_settings->set(I::TCPPort, i);
        EXPECT_TRUE(m_settings->save(path));
    }
    done = true;
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
    // The last save stored TCPPort 39, so that is the value the file must now hold.
    EXPECT_EQ(loadFresh(m_sandbox.readFile("conf.xml")).get(I::TCPPort), 39);
}

TEST_F(SettingsTest, readersOnAnotherThreadSeeWholeValues)
{
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    m_settings->set(S::Nick, a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Counts any Nick that is neither the all-'a' nor the all-'b' string as a torn read. The
    // UploadSpeed read is not checked; it only adds concurrent access to a 64-bit value.
    std::thread reader([&] {
        while (!done.load()) {
            const std::string nick = m_settings->get(S::Nick);
            if (nick != a && nick != b)
                ++torn;
            m_settings->get(L::UploadSpeed);
        }
    });
    // Alternates Nick between the two 64-character strings and changes UploadSpeed on each pass,
    // so the reader keeps meeting values that are being replaced.
    for (int i = 0; i < 20000; ++i) {
        m_settings->set(S::Nick, i % 2 ? a : b);
        m_settings->set(L::UploadSpeed, i);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// The plug-in object: console logging, default download folder, magnet links and which
// page hears the start statuses.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "PluginFixture.h"

namespace
{
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> sortedLines(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return sortedLines(std::move(lines));
}

// The texts of a page array the plug-in made.
std::vector<std::string> texts(const fakebrowser::Value& array)
{
    std::vector<std::string> result;
    for (const auto& item : static_cast<fakebrowser::FakeObject*>(array.object)->items)
        result.push_back(item.text);
    return result;
}
} // namespace

class QuarnTest : public PluginFixture
{
};

TEST_F(QuarnTest, loggingParameterSwitchesTheConsoleOn)
{
    struct Case
    {
        const char* value;   // nullptr: no parameter
        bool logs;
    };
    const Case cases[] = {
        {"true", true}, {"TRUE", true}, {"1", true},    {"yes", true},   {"on", true},
        {"false", false}, {"0", false}, {"no", false}, {"maybe", false}, {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> params = {{"type", "application/x-quarn"}};
        if (c.value)
            params.emplace_back("logging", c.value);
        NPP npp = open(params);
        ASSERT_NE(npp, nullptr);
        const std::vector<std::string> expected =
            c.logs ? std::vector<std::string>{"Console logging is enabled!"} : std::vector<std::string>{};
        EXPECT_EQ(m_browser.consoleLines(npp), expected) << (c.value ? c.value : "(none)");
        close(npp);
    }
}

TEST_F(QuarnTest, defaultDownloadDirFollowsTheUserDirs)
{
    const std::string home = std::getenv("HOME");
    const std::string dirs = std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs";
    struct Case
    {
        const char* file;   // nullptr: no user-dirs file
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, home + "/Documents/Quarn"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9" "chargements\"\n", home + "/T\xc3\xa9l\xc3\xa9" "chargements"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
        // A folder equal to home means "none": Documents + Quarn.
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home + "/Docs/Quarn"},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/x\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", home + "/Documents/Quarn"},
    };
    std::filesystem::create_directories(std::getenv("XDG_CONFIG_HOME"));
    NPP npp = open();
    for (const Case& c : cases) {
        std::remove(dirs.c_str());
        if (c.file)
            std::ofstream(dirs) << c.file;
        EXPECT_EQ(call(npp, "getDefaultDownloadDir").text, c.expected) << (c.file ? c.file : "(no file)");
    }
    std::remove(dirs.c_str());
}

TEST_F(QuarnTest, handleMagnetsOpensOnlyMagnetLinksThroughXdgOpen)
{
    const std::string log = installStubXdgOpen();
    NPP npp = open({{"logging", "true"}});
    const std::string tricky = "magnet:?xt=urn:btih:2&dn=$(touch " + m_sandbox.path() + "/pwned);`id`";
    struct Case
    {
        std::vector<std::string> links;
        std::vector<std::string> opened;
        std::string consoleLine;
    };
    const Case cases[] = {
        {{"magnet:?xt=urn:btih:1", "http://example.org/", "Magnet:?xt=urn:btih:3"},
         {"magnet:?xt=urn:btih:1"},
         "Processed 1 magnets."},
        {{}, {}, "Processed 0 magnets."},
        {{"magnet:?fail", tricky}, {tricky}, "Processed 1 magnets."},
    };
    for (const Case& c : cases) {
        std::remove(log.c_str());
        const size_t linesBefore = m_browser.consoleLines(npp).size();
        Calls calls = newCalls();
        EXPECT_TRUE(call(npp, "handleMagnets", {array(c.links), function(calls)}).boolean);
        ASSERT_TRUE(m_browser.pumpUntil([&] { return !calls->empty(); }));
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_TRUE(calls->front().onMainThread);
        EXPECT_EQ(texts(calls->front().args.at(0)), c.opened);

        // Each magnet link reached xdg-open as one argument, word for word (the openers run
        // together, so in any order).
        std::vector<std::string> expectedLog;
        for (const std::string& link : c.links)
            if (link.compare(0, 7, "magnet:") == 0)
                expectedLog.push_back(link);
        EXPECT_EQ(sortedLines(readAll(log)), sortedLines(expectedLog));
        ASSERT_TRUE(m_browser.pumpUntil([&] { return m_browser.consoleLines(npp).size() > linesBefore; }));
        EXPECT_EQ(m_browser.consoleLines(npp).back(), c.consoleLine);
    }
    EXPECT_FALSE(std::ifstream(m_sandbox.path() + "/pwned").good());
}

TEST_F(QuarnTest, handleMagnetsWaitsOnceForAListOfOpenersThatDoNotReturn)
{
    installStubXdgOpen();
    NPP npp = open();
    std::vector<std::string> links;
    for (int i = 1; i <= 5; ++i)
        links.push_back("magnet:?xt=urn:btih:hang" + std::to_string(i));
    Calls calls = newCalls();
    EXPECT_TRUE(call(npp, "handleMagnets", {array(links), function(calls)}).boolean);
    // One wait of five seconds for all of them; five in a row would take 25 s.
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !calls->empty(); }, 20000));
    // A still running opener has its link.
    EXPECT_EQ(texts(calls->front().args.at(0)), links);
}

TEST_F(QuarnTest, statusesReachOnlyThePluginCreatedLast)
{
    NPP first = open();
    NPP second = open();
    Calls firstHeard = subscribe(first);
    Calls secondHeard = subscribe(second);
    Calls answered = newCalls();
    call(first, "getTamskenInfo", {function(answered)});
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); }));
    EXPECT_TRUE(firstHeard->empty());
    EXPECT_EQ(statuses(secondHeard), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 1}));

    // Once any plug-in goes, no page hears statuses until a new one is made.
    close(first);
    shutdownPlugin();
    m_browser.drain();
    EXPECT_EQ(statuses(secondHeard), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 1}));
}

// The library as a browser's plug-in scan sees it: identity, exports, table checks.
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Commands.h"
#include "PluginFixture.h"

namespace
{
// Its output; the command must succeed.
std::string successfulOutput(const std::string& command)
{
    int status = 0;
    std::string output = commandOutput(command, &status);
    EXPECT_EQ(status, 0) << command;
    return output;
}

std::string identity(fakebrowser::Browser& browser, NPPVariable variable)
{
    const char* value = nullptr;
    EXPECT_EQ(browser.getValue(nullptr, variable, &value), NPERR_NO_ERROR);
    return value ? value : "";
}
} // namespace

// QtWebKit asks for these before NP_Initialize, and more than once.
TEST(PluginFactoryTest, answersIdentityBeforeInitialize)
{
    fakebrowser::Browser browser(PluginFixture::libraryPath());
    for (int round = 0; round < 2; ++round) {
        EXPECT_STREQ(browser.getMIMEDescription(), "application/x-quarn::Quarn is a P2P network.;");
        EXPECT_EQ(identity(browser, NPPVpluginNameString), "QuarnPlugin");
        EXPECT_EQ(identity(browser, NPPVpluginDescriptionString), "Quarn is a P2P network.");
    }
    const char* unused = nullptr;
    EXPECT_NE(browser.getValue(nullptr, NPPVpluginScriptableNPObject, &unused), NPERR_NO_ERROR);
}

TEST(PluginFactoryTest, exportsOnlyTheEntryPointsAndNeverUnloads)
{
    const std::string library = "'" + PluginFixture::libraryPath() + "'";
    std::string exported;
    std::istringstream symbols(successfulOutput("nm -D --defined-only " + library));
    for (std::string line; std::getline(symbols, line);)
        exported += line.substr(line.find_last_of(' ') + 1) + "\n";
    EXPECT_EQ(exported, "NP_GetMIMEDescription\nNP_GetPluginVersion\nNP_GetValue\nNP_Initialize\nNP_Shutdown\n");
    // Engine and worker threads may outlive a host's dlclose: the library must stay mapped.
    EXPECT_NE(successfulOutput("readelf -d " + library).find("NODELETE"), std::string::npos);
}

TEST(PluginFactoryTest, refusesBrowserTablesWithoutTheAsyncCall)
{
    fakebrowser::Browser browser(PluginFixture::libraryPath());
    NPPluginFuncs plugin{};
    plugin.size = sizeof plugin;
    NPNetscapeFuncs shortTable = browser.table();
    shortTable.size = 200;
    EXPECT_EQ(browser.initialize(&shortTable, &plugin), NPERR_INCOMPATIBLE_VERSION_ERROR);
    NPNetscapeFuncs oldTable = browser.table();
    oldTable.version = 14;
    EXPECT_EQ(browser.initialize(&oldTable, &plugin), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(browser.initialize(nullptr, &plugin), NPERR_INVALID_FUNCTABLE_ERROR);
}

class PluginInstanceTest : public PluginFixture
{
};

TEST_F(PluginInstanceTest, instanceIsWindowlessAndScriptableAndSigpipeIgnored)
{
    NPP npp = open();
    ASSERT_NE(npp, nullptr);
    EXPECT_TRUE(m_browser.windowlessRequested(npp));
    NPObject* first = api(npp);
    ASSERT_NE(first, nullptr);
    // Every request hands out the same object, retained for the browser.
    NPObject* second = m_browser.scriptable(npp);
    EXPECT_EQ(first, second);
    m_browser.release(second);

    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

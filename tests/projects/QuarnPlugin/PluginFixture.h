#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBrowser.h"
#include "Sandbox.h"

// A fake browser with the plug-in initialised, and helpers for what a page does.
class PluginFixture : public ::testing::Test
{
public:
    static std::string libraryPath();

protected:
    using Calls = std::shared_ptr<std::vector<fakebrowser::CallRecord>>;

    PluginFixture();
    void SetUp() override;
    void TearDown() override;

    // An instance on a page, with its scriptable object (both cleaned up by TearDown).
    NPP open(const std::vector<std::pair<std::string, std::string>>& params = {},
             const std::string& pageUrl = "qrc:/src/index.html");
    NPObject* api(NPP npp);
    void close(NPP npp);
    // Calls a method of the instance's scriptable object.
    fakebrowser::Value call(NPP npp, const std::string& method, const std::vector<fakebrowser::Value>& args = {},
                            std::string* exception = nullptr);
    // A recording page function, as a value to pass.
    fakebrowser::Value function(const Calls& calls);
    Calls newCalls() const { return std::make_shared<std::vector<fakebrowser::CallRecord>>(); }
    // addEventListener("TamskenStartStatusChanged", f) on the instance; f records.
    Calls subscribe(NPP npp);
    // The statuses a recording listener heard, and whether all came on the main thread.
    static std::vector<int> statuses(const Calls& calls, bool* allOnMainThread = nullptr);
    // A property of a page object the plug-in made (the callback record).
    fakebrowser::Value property(const fakebrowser::Value& object, const std::string& name);
    void shutdownPlugin();
    // Puts a stub xdg-open first on PATH; it writes each argument it gets, one a line,
    // to the returned file, fails for links that contain "fail" and never returns for
    // links that contain "hang" (as xdg-open running the handler itself; TearDown ends it).
    std::string installStubXdgOpen();

    // A page array of texts.
    fakebrowser::Value array(const std::vector<std::string>& texts);
    static fakebrowser::Value text(const std::string& s);
    static fakebrowser::Value boolean(bool b);

    Sandbox m_sandbox;
    fakebrowser::Browser m_browser;

private:
    std::string hangingPidFile() const;
    void endHangingOpeners() const;

    struct Open
    {
        NPP npp;
        NPObject* api;
    };
    std::vector<Open> m_open;
    bool m_initialized = false;
};

// The page's scriptable object: attributes, the engine start as a page sees it, the
// callback record, and which pages may use it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PluginFixture.h"

class QuarnAPITest : public PluginFixture
{
protected:
    // The engine's API listens on a loopback port the system chose: the page gets its
    // address and the access token, never the error record.
    void checkRecord(const fakebrowser::Value& record)
    {
        ASSERT_EQ(record.type, NPVariantType_Object);
        EXPECT_EQ(property(record, "error").type, NPVariantType_Void);
        const fakebrowser::Value address = property(record, "address");
        ASSERT_EQ(address.type, NPVariantType_String);
        const std::string prefix = "http://localhost:";
        ASSERT_EQ(address.text.rfind(prefix, 0), 0u) << address.text;
        ASSERT_EQ(address.text.back(), '/') << address.text;
        const std::string port = address.text.substr(prefix.size(), address.text.size() - prefix.size() - 1);
        EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << address.text;
        EXPECT_GT(std::atoi(port.c_str()), 0) << address.text;
        EXPECT_LE(std::atoi(port.c_str()), 65535) << address.text;
        const fakebrowser::Value token = property(record, "auth_token");
        ASSERT_EQ(token.type, NPVariantType_String);
        EXPECT_EQ(token.text.size(), 32u) << token.text;
        EXPECT_EQ(token.text.find_first_not_of("0123456789abcdef"), std::string::npos) << token.text;
    }
};

TEST_F(QuarnAPITest, attributesAreReadOnlyConstants)
{
    NPP npp = open();
    const std::pair<const char*, int> constants[] = {
        {"ERROR_TAMSKEN_IS_NOT_RUNNING", 1},
        {"ERROR_TAMSKEN_INFO_IS_NOT_FOUND", 2},
        {"TamskenStartStatus_Init_Started", 0},
        {"TamskenStartStatus_Init_Finished", 1},
        {"TamskenStartStatus_Exit_Started", 2},
        {"TamskenStartStatus_Exit_Finished", 3},
        {"TamskenStartStatus_InitTracking_Started", 4},
        {"TamskenStartStatus_InitTracking_Finished", 5},
        {"TamskenStartStatus_InitDownloadManager_Started", 6},
        {"TamskenStartStatus_InitDownloadManager_Finished", 7},
        {"TamskenStartStatus_InitShareManager_Started", 8},
        {"TamskenStartStatus_InitShareManager_Finished", 9},
    };
    for (const auto& [name, value] : constants) {
        fakebrowser::Value read;
        ASSERT_TRUE(m_browser.getProperty(npp, api(npp), name, &read)) << name;
        EXPECT_TRUE(read.isNumber(value)) << name;
        fakebrowser::Value other;
        other.type = NPVariantType_Int32;
        other.number = 42;
        EXPECT_FALSE(m_browser.setProperty(npp, api(npp), name, other)) << name;
        ASSERT_TRUE(m_browser.getProperty(npp, api(npp), name, &read));
        EXPECT_TRUE(read.isNumber(value)) << name;
    }
    EXPECT_EQ(call(npp, "version").text, "1.1.1");
}

TEST_F(QuarnAPITest, getTamskenInfoReportsEveryStartStepThenTheRecord)
{
    NPP npp = open();
    Calls heard = newCalls();
    const fakebrowser::Value listener = function(heard);
    call(npp, "addEventListener", {text("TamskenStartStatusChanged"), listener, boolean(false)});
    Calls answered = newCalls();
    EXPECT_TRUE(call(npp, "getTamskenInfo", {function(answered)}).boolean);
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); }));
    bool onMainThread = false;
    EXPECT_EQ(statuses(heard, &onMainThread), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 1}));
    EXPECT_TRUE(onMainThread);
    ASSERT_EQ(answered->size(), 1u);
    EXPECT_TRUE(answered->front().onMainThread);
    checkRecord(answered->front().args.at(0));

    // With the engine running, the answer comes without a new start.
    Calls again = newCalls();
    call(npp, "getTamskenInfo", {function(again)});
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !again->empty(); }));
    EXPECT_EQ(statuses(heard).size(), 8u);

    // The stop reports 2 and 3; a removed listener hears neither.
    Calls stayed = subscribe(npp);
    call(npp, "removeEventListener", {text("TamskenStartStatusChanged"), listener, boolean(false)});
    shutdownPlugin();
    m_browser.drain();
    EXPECT_EQ(statuses(stayed), (std::vector<int>{2, 3}));
    EXPECT_EQ(statuses(heard).size(), 8u);
}

TEST_F(QuarnAPITest, concurrentCallsStartOneEngine)
{
    NPP npp = open();
    Calls heard = subscribe(npp);
    Calls first = newCalls();
    Calls second = newCalls();
    call(npp, "getTamskenInfo", {function(first)});
    call(npp, "getTamskenInfo", {function(second)});
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !first->empty() && !second->empty(); }));
    EXPECT_EQ(statuses(heard), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 1}));
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(second->size(), 1u);
    checkRecord(second->front().args.at(0));
}

TEST_F(QuarnAPITest, instanceDestroyedWhileWaitingGetsNoCallback)
{
    NPP gone = open();
    NPObject* goneApi = api(gone);
    m_browser.retainObject(goneApi);
    Calls goneAnswer = newCalls();
    call(gone, "getTamskenInfo", {function(goneAnswer)});
    close(gone);

    // Another page waits for the same engine and is answered; the first never is.
    NPP other = open();
    Calls otherAnswer = newCalls();
    call(other, "getTamskenInfo", {function(otherAnswer)});
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !otherAnswer->empty(); }));
    m_browser.drain();
    EXPECT_TRUE(goneAnswer->empty());

    // The browser may still hold the old object: calls on it fail with a script error.
    std::string exception;
    Calls late = newCalls();
    fakebrowser::Value result;
    m_browser.invoke(nullptr, goneApi, "getTamskenInfo", {function(late)}, &result, &exception);
    EXPECT_EQ(exception, "The plugin is invalid");
    m_browser.release(goneApi);
}

TEST_F(QuarnAPITest, onlyAllowedPagesMayStartTheEngineOrOpenLinks)
{
    const std::string log = installStubXdgOpen();
    const std::string programFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    setenv("QUARN_PLUGIN_ALLOWED_SITES", "http://localhost:8080, file:///srv/ui/ https://ui.example", 1);
    struct Case
    {
        std::string page;
        bool allowed;
    };
    const Case cases[] = {
        {"qrc:/src/index.html", true},
        {"file://" + programFolder + "/page.html", true},
        {"file://" + programFolder + "/../elsewhere/page.html", false},
        {"file://" + programFolder + "%2F..%2F..%2Fx.html", false},
        {"file:///tmp/page.html", false},
        {"http://localhost:8080/index.html", true},
        {"HTTP://LOCALHOST:8080/", true},
        {"http://localhost:8081/", false},
        {"http://localhost:8080@evil.example/", false},
        {"http://localhost/", false},
        {"https://ui.example/app", true},
        {"https://ui.example.evil.test/", false},
        {"file:///srv/ui/a/b.html", true},
        {"file:///srv/uix/a.html", false},
        {"http://evil.example/", false},
        {"about:blank", false},
        {"", false},
    };
    size_t allowed = 0;
    for (const Case& c : cases) {
        NPP npp = open({}, c.page);
        Calls heard = subscribe(npp);
        Calls answered = newCalls();
        std::string exception;
        call(npp, "handleMagnets", {array({"magnet:?xt=urn:btih:1"}), function(answered)}, &exception);
        if (c.allowed) {
            ++allowed;
            EXPECT_EQ(exception, "") << c.page;
            EXPECT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); })) << c.page;
        } else {
            EXPECT_EQ(exception, "This page may not use the plugin") << c.page;
            call(npp, "getTamskenInfo", {function(answered)}, &exception);
            EXPECT_EQ(exception, "This page may not use the plugin") << c.page;
        }
        m_browser.drain();
        EXPECT_TRUE(heard->empty()) << c.page;   // no engine start
        close(npp);
    }
    // Refused pages never reached xdg-open.
    std::ifstream opened(log);
    size_t lines = 0;
    for (std::string line; std::getline(opened, line);)
        ++lines;
    EXPECT_EQ(lines, allowed);
    unsetenv("QUARN_PLUGIN_ALLOWED_SITES");
}

TEST_F(QuarnAPITest, handleMagnetsChecksThePageFirstAndTakesOnlyASmallWholeCount)
{
    const std::string log = installStubXdgOpen();
    // A page object that says how long it is; its items are plain properties.
    const auto pageArray = [this](NPVariantType type, double length) {
        fakebrowser::FakeObject* object = m_browser.newObject();
        fakebrowser::Value count;
        count.type = type;
        count.number = length;
        object->properties["length"] = count;
        for (int i = 0; i < 2; ++i)
            object->properties[std::to_string(i)] = text("magnet:?xt=urn:btih:" + std::to_string(i));
        return object;
    };
    const auto asValue = [](fakebrowser::FakeObject* object) {
        fakebrowser::Value v;
        v.type = NPVariantType_Object;
        v.object = object;
        return v;
    };

    // A refused page: its array is not even looked at.
    setenv("QUARN_PLUGIN_ALLOWED_SITES", "https://ui.example", 1);
    NPP refused = open({}, "http://evil.example/");
    fakebrowser::FakeObject* huge = pageArray(NPVariantType_Double, 2e9);
    std::string exception;
    call(refused, "handleMagnets", {asValue(huge), function(newCalls())}, &exception);
    EXPECT_EQ(exception, "This page may not use the plugin");
    EXPECT_EQ(huge->propertyReads, 0u);
    close(refused);
    unsetenv("QUARN_PLUGIN_ALLOWED_SITES");

    NPP npp = open();
    const std::string tooMany = "At most 100 links are handled at once";
    const std::string noArray = "An array of links is required";
    struct Case
    {
        NPVariantType type;
        double length;
        std::string exception;
    };
    const Case cases[] = {
        {NPVariantType_Double, 2e7, tooMany},
        {NPVariantType_Double, 1e300, tooMany},
        {NPVariantType_Double, HUGE_VAL, tooMany},
        {NPVariantType_Int32, 101, tooMany},
        {NPVariantType_Double, 2.5, noArray},
        {NPVariantType_Double, -1, noArray},
        {NPVariantType_Double, NAN, noArray},
        {NPVariantType_Int32, -3, noArray},
        {NPVariantType_Double, 2, ""},
    };
    for (const Case& c : cases) {
        fakebrowser::FakeObject* array = pageArray(c.type, c.length);
        Calls answered = newCalls();
        exception.clear();
        call(npp, "handleMagnets", {asValue(array), function(answered)}, &exception);
        EXPECT_EQ(exception, c.exception) << c.length;
        // Only "length", and the items of an accepted count, were read.
        EXPECT_EQ(array->propertyReads, c.exception.empty() ? 3u : 1u) << c.length;
        if (c.exception.empty()) {
            ASSERT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); }));
            const fakebrowser::Value result = answered->front().args.at(0);
            EXPECT_EQ(static_cast<fakebrowser::FakeObject*>(result.object)->items.size(), 2u);
        }
    }
    m_browser.drain();
    close(npp);
}

TEST_F(QuarnAPITest, aPageCallingInALoopGetsAtMostThirtyTwoWorkersAtOnce)
{
    installStubXdgOpen();
    NPP npp = open();
    // Each worker waits its five seconds: half for an opener that does not return, half
    // for a place among the openers.
    std::vector<Calls> answers;
    for (int i = 0; i < 32; ++i) {
        answers.push_back(newCalls());
        EXPECT_TRUE(call(npp, "handleMagnets", {array({"magnet:?hang"}), function(answers.back())}).boolean) << i;
    }
    EXPECT_FALSE(call(npp, "handleMagnets", {array({"magnet:?xt=1"}), function(newCalls())}).boolean);

    ASSERT_TRUE(m_browser.pumpUntil([&] {
        return std::all_of(answers.begin(), answers.end(), [](const Calls& calls) { return !calls->empty(); });
    }, 60000));
    size_t opened = 0;
    for (const Calls& calls : answers)
        opened += static_cast<fakebrowser::FakeObject*>(calls->front().args.at(0).object)->items.size();
    EXPECT_EQ(opened, 16u);

    // Workers again; the sixteen openers still running keep every place, so nothing opens.
    // A worker marks itself done just after its answer: the call is taken once one has.
    Calls answered = newCalls();
    EXPECT_TRUE(m_browser.pumpUntil([&] {
        return call(npp, "handleMagnets", {array({"magnet:?xt=2"}), function(answered)}).boolean;
    }));
    ASSERT_TRUE(m_browser.pumpUntil([&] { return !answered->empty(); }));
    EXPECT_TRUE(static_cast<fakebrowser::FakeObject*>(answered->front().args.at(0).object)->items.empty());
}

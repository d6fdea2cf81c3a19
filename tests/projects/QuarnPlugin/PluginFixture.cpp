#include "PluginFixture.h"

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

std::string PluginFixture::libraryPath()
{
    return QUARN_PLUGIN_LIBRARY;
}

PluginFixture::PluginFixture() : m_browser(libraryPath())
{
}

void PluginFixture::SetUp()
{
    ASSERT_EQ(m_browser.initializePlugin(), NPERR_NO_ERROR);
    m_initialized = true;
}

void PluginFixture::TearDown()
{
    while (!m_open.empty())
        close(m_open.back().npp);
    // Before and after the workers are joined: one may still be starting openers.
    endHangingOpeners();
    shutdownPlugin();
    endHangingOpeners();
    m_browser.drain();
}

void PluginFixture::endHangingOpeners() const
{
    std::ifstream hanging(hangingPidFile());
    for (pid_t pid = 0; hanging >> pid;)
        kill(pid, SIGKILL);
}

std::string PluginFixture::hangingPidFile() const
{
    return m_sandbox.path() + "/xdg-open.pids";
}

void PluginFixture::shutdownPlugin()
{
    if (m_initialized)
        m_browser.shutdown();
    m_initialized = false;
}

NPP PluginFixture::open(const std::vector<std::pair<std::string, std::string>>& params, const std::string& pageUrl)
{
    NPP npp = m_browser.newInstance(params, pageUrl);
    if (npp)
        m_open.push_back(Open{npp, nullptr});
    return npp;
}

NPObject* PluginFixture::api(NPP npp)
{
    for (Open& open : m_open) {
        if (open.npp == npp) {
            if (!open.api)
                open.api = m_browser.scriptable(npp);
            return open.api;
        }
    }
    return nullptr;
}

void PluginFixture::close(NPP npp)
{
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        if (it->npp != npp)
            continue;
        NPObject* object = it->api;
        m_open.erase(it);
        m_browser.destroyInstance(npp);
        // As a browser does: its reference to the scriptable object goes after the instance.
        if (object)
            m_browser.release(object);
        return;
    }
}

fakebrowser::Value PluginFixture::call(NPP npp, const std::string& method, const std::vector<fakebrowser::Value>& args,
                                       std::string* exception)
{
    fakebrowser::Value result;
    std::string thrown;
    const bool ok = m_browser.invoke(npp, api(npp), method, args, &result, &thrown);
    EXPECT_TRUE(ok) << method;
    if (exception)
        *exception = thrown;
    else
        EXPECT_EQ(thrown, "") << method;
    return result;
}

fakebrowser::Value PluginFixture::function(const Calls& calls)
{
    fakebrowser::Value v;
    v.type = NPVariantType_Object;
    v.object = m_browser.newRecordingFunction(calls);
    return v;
}

PluginFixture::Calls PluginFixture::subscribe(NPP npp)
{
    Calls calls = newCalls();
    call(npp, "addEventListener", {text("TamskenStartStatusChanged"), function(calls), boolean(false)});
    return calls;
}

std::vector<int> PluginFixture::statuses(const Calls& calls, bool* allOnMainThread)
{
    std::vector<int> result;
    bool main = true;
    for (const auto& record : *calls) {
        result.push_back(record.args.empty() ? -1 : static_cast<int>(record.args[0].number));
        main = main && record.onMainThread;
    }
    if (allOnMainThread)
        *allOnMainThread = main;
    return result;
}

fakebrowser::Value PluginFixture::property(const fakebrowser::Value& object, const std::string& name)
{
    fakebrowser::Value result;
    if (object.object)
        m_browser.getProperty(nullptr, object.object, name, &result);
    return result;
}

std::string PluginFixture::installStubXdgOpen()
{
    const std::string log = m_sandbox.path() + "/xdg-open.log";
    const std::string script = m_sandbox.writeFile("bin/xdg-open",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >> '" + log + "'\n"
        "case \"$1\" in\n"
        "  *hang*) echo $$ >> '" + hangingPidFile() + "'; exec sleep 600 </dev/null >/dev/null 2>&1 ;;\n"
        "  *fail*) exit 1 ;;\n"
        "esac\n"
        "exit 0\n");
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    const std::string newPath = m_sandbox.path() + "/bin:" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", newPath.c_str(), 1);
    return log;
}

fakebrowser::Value PluginFixture::array(const std::vector<std::string>& texts)
{
    fakebrowser::FakeObject* object = m_browser.newObject();
    object->isArray = true;
    for (const std::string& t : texts)
        object->items.push_back(text(t));
    fakebrowser::Value v;
    v.type = NPVariantType_Object;
    v.object = object;
    return v;
}

fakebrowser::Value PluginFixture::text(const std::string& s)
{
    fakebrowser::Value v;
    v.type = NPVariantType_String;
    v.text = s;
    return v;
}

fakebrowser::Value PluginFixture::boolean(bool b)
{
    fakebrowser::Value v;
    v.type = NPVariantType_Bool;
    v.boolean = b;
    return v;
}

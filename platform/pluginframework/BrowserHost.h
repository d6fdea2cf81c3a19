#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Npapi.h"
#include "Variant.h"

namespace FB
{
class MainThreadQueue;

// The browser as one plug-in instance sees it: script values, the page's window, the
// console log and calls onto the browser's main thread. Members marked "any thread" are
// safe from workers; all others run on the main thread and do nothing once the instance
// is shut down. Releasing the last reference is safe on any thread.
class BrowserHost : public std::enable_shared_from_this<BrowserHost>
{
public:
    BrowserHost(const NPNetscapeFuncs* browser, NPP npp);
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Any thread.
    bool isMainThread() const;
    bool isShutDown() const;
    bool scheduleOnMainThread(std::function<void()> task);
    void setConsoleLogging(bool on) { m_consoleLogging = on; }
    bool isConsoleLogging() const { return m_consoleLogging; }
    // Writes to the page's console when console logging is on.
    void htmlLog(const std::string& text);

    // Main thread, when the instance ends: no scheduled task runs after this.
    void shutdown();

    NPP npp() const { return m_npp; }
    const NPNetscapeFuncs* browser() const { return m_browser; }
    NPIdentifier identifier(const std::string& name) const;
    std::string identifierName(NPIdentifier id) const;
    // Copies a text into memory that the browser owns and frees.
    char* copyString(const std::string& text) const;

    Variant toVariant(const NPVariant& value);
    // The result belongs to the receiver (strings and objects included).
    void toNPVariant(const Variant& value, NPVariant* out);
    void setException(NPObject* object, const std::string& message) const;

    JSObjectPtr window();
    // The address of the page that embeds the instance, or empty.
    std::string pageUrl();

private:
    NPObject* newScriptObject(const char* constructorName);

    const NPNetscapeFuncs* m_browser;
    NPP m_npp;
    std::shared_ptr<MainThreadQueue> m_queue;
    std::atomic<bool> m_consoleLogging{false};
};

} // namespace FB

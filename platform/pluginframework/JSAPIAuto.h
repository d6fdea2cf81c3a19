#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Variant.h"

namespace FB
{
class BrowserHost;

// Thrown by a scriptable method: the page gets a script error with this message.
class ScriptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A scriptable object: read-only attributes, methods and events, registered by name.
// Page scripts reach it on the browser's main thread. Events are fired to the listeners
// that pages add with addEventListener(name, function); a listener added under "X"
// hears the event registered as "onX".
class JSAPIAuto : public std::enable_shared_from_this<JSAPIAuto>
{
public:
    using Method = std::function<Variant(const VariantList& args)>;
    using Getter = std::function<Variant()>;

    explicit JSAPIAuto(std::shared_ptr<BrowserHost> host);
    virtual ~JSAPIAuto();
    JSAPIAuto(const JSAPIAuto&) = delete;
    JSAPIAuto& operator=(const JSAPIAuto&) = delete;

    bool hasMethod(const std::string& name) const;
    bool hasProperty(const std::string& name) const;
    // Throws ScriptError.
    Variant invoke(const std::string& name, const VariantList& args);
    Variant getProperty(const std::string& name) const;
    // Attributes are read-only: always false.
    bool setProperty(const std::string& name, const Variant& value);
    std::vector<std::string> memberNames() const;

    // Any thread: the listeners are called on the main thread.
    void fireEvent(const std::string& name, const VariantList& args);

    // Main thread, when the plug-in instance ends: lets go of every page object held.
    virtual void invalidate();

protected:
    void registerMethod(const std::string& name, Method method);
    void registerProperty(const std::string& name, Getter getter);
    void registerEvent(const std::string& name);
    const std::shared_ptr<BrowserHost>& host() const { return m_host; }

private:
    Variant addEventListener(const VariantList& args);
    Variant removeEventListener(const VariantList& args);

    std::shared_ptr<BrowserHost> m_host;
    std::vector<std::string> m_order;   // members in registration order
    std::map<std::string, Method> m_methods;
    std::map<std::string, Getter> m_properties;
    std::map<std::string, std::vector<JSObjectPtr>> m_listeners;   // by event name
};

} // namespace FB

/*
 * Keeps name-keyed tables of methods, read-only attribute getters and event listener lists, which
 * the browser-facing script object queries and calls. Methods and getters registered by subclasses
 * run on request. An unknown method throws ScriptError, and an unknown attribute reads as an empty
 * Variant. Page listeners are held as JSObject references, kept once per browser object, and
 * called by fireEvent, which moves to the main thread through the host when called elsewhere;
 * invalidate drops them all.
 */
#include "JSAPIAuto.h"

#include <algorithm>

#include "BrowserHost.h"
#include "JSObject.h"

namespace FB
{
JSAPIAuto::JSAPIAuto(std::shared_ptr<BrowserHost> host) : m_host(std::move(host))
{
    // The two listener methods can be called, but they are not put in m_order, so enumeration does
    // not list them.
    m_methods["addEventListener"] = [this](const VariantList& args) { return addEventListener(args); };
    m_methods["removeEventListener"] = [this](const VariantList& args) {
        return removeEventListener(args);
    };
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, Method method)
{
    m_methods[name] = std::move(method);
    m_order.push_back(name);
}

void JSAPIAuto::registerProperty(const std::string& name, Getter getter)
{
    m_properties[name] = std::move(getter);
    m_order.push_back(name);
}

void JSAPIAuto::registerEvent(const std::string& name)
{
    // Creating the empty list is all registration does. addEventListener creates the list too,
    // even for a name that was never registered.
    m_listeners[name];
}

bool JSAPIAuto::hasMethod(const std::string& name) const
{
    return m_methods.count(name) != 0;
}

bool JSAPIAuto::hasProperty(const std::string& name) const
{
    return m_properties.count(name) != 0;
}

Variant JSAPIAuto::invoke(const std::string& name, const VariantList& args)
{
    auto it = m_methods.find(name);
    if (it == m_methods.end())
        throw ScriptError("No such method: " + name);
    return it->second(args);
}

Variant JSAPIAuto::getProperty(const std::string& name) const
{
    auto it = m_properties.find(name);
    return it == m_properties.end() ? Variant() : it->second();
}

bool JSAPIAuto::setProperty(const std::string&, const Variant&)
{
    return false;
}

std::vector<std::string> JSAPIAuto::memberNames() const
{
    return m_order;
}

void JSAPIAuto::fireEvent(const std::string& name, const VariantList& args)
{
    if (!m_host->isMainThread()) {
        // Only a weak reference travels, so an object destroyed before the task runs is skipped.
        // An object not owned by a shared_ptr gives an empty weak reference, and then the event is
        // dropped.
        m_host->scheduleOnMainThread([weak = weak_from_this(), name, args] {
            if (auto self = weak.lock())
                self->fireEvent(name, args);
        });
        return;
    }
    // The name is looked up as given, so fireEvent("onload", ...) reaches the listeners a page
    // added as "load".
    auto it = m_listeners.find(name);
    if (it == m_listeners.end())
        return;
    // A listener may add or remove listeners while we call them.
    const std::vector<JSObjectPtr> listeners = it->second;
    for (const JSObjectPtr& listener : listeners)
        listener->invokeDefault(args);
}

void JSAPIAuto::invalidate()
{
    m_listeners.clear();
}

Variant JSAPIAuto::addEventListener(const VariantList& args)
{
    if (args.size() < 2 || !args[0].asString() || !args[1].asObject())
        throw ScriptError("addEventListener needs an event name and a function");
    // Listeners are matched by browser object identity, so adding the same page function twice
    // keeps a single entry.
    auto& list = m_listeners["on" + *args[0].asString()];
    JSObjectPtr listener = args[1].asObject();
    const bool known = std::any_of(list.begin(), list.end(), [&](const JSObjectPtr& held) {
        return held->npObject() == listener->npObject();
    });
    if (!known)
        list.push_back(listener);
    return Variant();
}

Variant JSAPIAuto::removeEventListener(const VariantList& args)
{
    if (args.size() < 2 || !args[0].asString() || !args[1].asObject())
        throw ScriptError("removeEventListener needs an event name and a function");
    auto it = m_listeners.find("on" + *args[0].asString());
    if (it == m_listeners.end())
        return Variant();
    NPObject* object = args[1].asObject()->npObject();
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const JSObjectPtr& held) { return held->npObject() == object; }),
               list.end());
    return Variant();
}

} // namespace FB

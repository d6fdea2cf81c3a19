#pragma once

#include <memory>

#include "Npapi.h"

namespace FB
{
class BrowserHost;
class JSAPIAuto;

// The browser-side face of a scriptable object: an NPObject whose class forwards
// methods, attributes and enumeration to a JSAPIAuto. A script error thrown by a method
// reaches the page as an exception with its message.
class NpScriptObject : public NPObject
{
public:
    // Returns the new object with one reference, which the caller owns.
    static NPObject* create(const std::shared_ptr<BrowserHost>& host, const std::shared_ptr<JSAPIAuto>& api);

private:
    static NPClass s_class;
    static NPObject* allocate(NPP npp, NPClass* aClass);
    static void deallocate(NPObject* object);
    static void invalidate(NPObject* object);
    static bool hasMethod(NPObject* object, NPIdentifier name);
    static bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                       NPVariant* result);
    static bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t argCount, NPVariant* result);
    static bool hasProperty(NPObject* object, NPIdentifier name);
    static bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result);
    static bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
    static bool removeProperty(NPObject* object, NPIdentifier name);
    static bool enumerate(NPObject* object, NPIdentifier** names, uint32_t* count);
    static bool construct(NPObject* object, const NPVariant* args, uint32_t argCount, NPVariant* result);

    std::shared_ptr<BrowserHost> m_host;
    std::shared_ptr<JSAPIAuto> m_api;
};

} // namespace FB

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Npapi.h"
#include "Variant.h"

namespace FB
{
class BrowserHost;

// A retained reference to a browser script object (a page function, the window, ...).
// Used on the main thread; dropping the last reference on another thread hands the
// release to the main thread.
class JSObject
{
public:
    JSObject(std::shared_ptr<BrowserHost> host, NPObject* object);
    ~JSObject();
    JSObject(const JSObject&) = delete;
    JSObject& operator=(const JSObject&) = delete;

    NPObject* npObject() const { return m_object; }

    // Calls the object itself (a function) or one of its methods; false when the browser
    // reports a failure or the instance is gone.
    bool invokeDefault(const VariantList& args, Variant* result = nullptr);
    bool invoke(const std::string& method, const VariantList& args, Variant* result = nullptr);
    Variant getProperty(const std::string& name);
    bool setProperty(const std::string& name, const Variant& value);

private:
    std::vector<NPVariant> toNPVariants(const VariantList& args) const;
    bool finishCall(bool ok, NPVariant* args, size_t count, NPVariant* result, Variant* out);

    std::shared_ptr<BrowserHost> m_host;
    NPObject* m_object;
};

} // namespace FB

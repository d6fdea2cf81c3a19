/*
 * Holds a browser script object for the lifetime of a JSObject: it is retained on construction and
 * released on destruction. Each call converts Variants to browser variants through the host and
 * passes them to the browser table. finishCall then frees the converted arguments and the result,
 * converting the result back first. Once the host is shut down, every call returns a failure or an
 * empty value.
 */
#include "JSObject.h"

#include <vector>

#include "BrowserHost.h"

namespace FB
{
// m_host is declared before m_object, so it is already set when the retain uses it.
JSObject::JSObject(std::shared_ptr<BrowserHost> host, NPObject* object)
    : m_host(std::move(host)), m_object(m_host->browser()->retainobject(object))
{
}

JSObject::~JSObject()
{
    // Once the instance has ended the browser has torn its objects down itself.
    if (m_host->isShutDown())
        return;
    if (m_host->isMainThread()) {
        m_host->browser()->releaseobject(m_object);
        return;
    }
    // The task copies the table pointer and the raw object rather than this, which no longer
    // exists when the task runs.
    const NPNetscapeFuncs* browser = m_host->browser();
    NPObject* object = m_object;
    m_host->scheduleOnMainThread([browser, object] { browser->releaseobject(object); });
}

std::vector<NPVariant> JSObject::toNPVariants(const VariantList& args) const
{
    std::vector<NPVariant> npArgs(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        m_host->toNPVariant(args[i], &npArgs[i]);
    return npArgs;
}

// Arguments are always released, but the result only on success. On failure the result is left as
// the caller initialised it and out is not touched.
bool JSObject::finishCall(bool ok, NPVariant* args, size_t count, NPVariant* result, Variant* out)
{
    const NPNetscapeFuncs* browser = m_host->browser();
    for (size_t i = 0; i < count; ++i)
        browser->releasevariantvalue(&args[i]);
    if (ok && out)
        *out = m_host->toVariant(*result);
    if (ok)
        browser->releasevariantvalue(result);
    return ok;
}

bool JSObject::invokeDefault(const VariantList& args, Variant* out)
{
    if (m_host->isShutDown())
        return false;
    std::vector<NPVariant> npArgs = toNPVariants(args);
    NPVariant result{};
    const bool ok = m_host->browser()->invokeDefault(m_host->npp(), m_object, npArgs.data(),
                                                     static_cast<uint32_t>(npArgs.size()), &result);
    return finishCall(ok, npArgs.data(), npArgs.size(), &result, out);
}

bool JSObject::invoke(const std::string& method, const VariantList& args, Variant* out)
{
    if (m_host->isShutDown())
        return false;
    std::vector<NPVariant> npArgs = toNPVariants(args);
    NPVariant result{};
    const bool ok = m_host->browser()->invoke(m_host->npp(), m_object, m_host->identifier(method),
                                              npArgs.data(), static_cast<uint32_t>(npArgs.size()),
                                              &result);
    return finishCall(ok, npArgs.data(), npArgs.size(), &result, out);
}

Variant JSObject::getProperty(const std::string& name)
{
    Variant value;
    if (m_host->isShutDown())
        return value;
    NPVariant result{};
    // On a failed lookup finishCall leaves value untouched, so the caller gets an empty Variant.
    result.type = NPVariantType_Void;
    const bool ok = m_host->browser()->getproperty(m_host->npp(), m_object, m_host->identifier(name),
                                                   &result);
    finishCall(ok, nullptr, 0, &result, &value);
    return value;
}

bool JSObject::setProperty(const std::string& name, const Variant& value)
{
    if (m_host->isShutDown())
        return false;
    NPVariant npValue;
    m_host->toNPVariant(value, &npValue);
    const bool ok = m_host->browser()->setproperty(m_host->npp(), m_object, m_host->identifier(name),
                                                   &npValue);
    // The converted value is released whether or not the browser accepted it.
    m_host->browser()->releasevariantvalue(&npValue);
    return ok;
}

} // namespace FB

/*
 * Builds the browser-side object for a JSAPIAuto: an NPObject subclass whose static NPClass
 * callbacks cast the object back and forward each request. Along the way they translate
 * identifiers to names and NPVariants to Variants through the host. The browser allocates and
 * frees the object through allocate and deallocate, and create fills in the host and API
 * afterwards. Once invalidate drops the API, each member callback reports a missing member or a
 * failure.
 */
#include "NpScriptObject.h"

#include <string>

#include "BrowserHost.h"
#include "JSAPIAuto.h"

namespace FB
{
// The entries follow the NPClass field order, so the browser finds each callback in the slot it
// expects.
NPClass NpScriptObject::s_class = {
    NP_CLASS_STRUCT_VERSION, &NpScriptObject::allocate,      &NpScriptObject::deallocate,
    &NpScriptObject::invalidate, &NpScriptObject::hasMethod, &NpScriptObject::invoke,
    &NpScriptObject::invokeDefault, &NpScriptObject::hasProperty, &NpScriptObject::getProperty,
    &NpScriptObject::setProperty, &NpScriptObject::removeProperty, &NpScriptObject::enumerate,
    &NpScriptObject::construct,
};

NPObject* NpScriptObject::create(const std::shared_ptr<BrowserHost>& host, const std::shared_ptr<JSAPIAuto>& api)
{
    // The browser calls allocate through s_class and starts the reference count at one. That is
    // why the fields can only be filled after the object exists.
    NPObject* object = host->browser()->createobject(host->npp(), &s_class);
    if (!object)
        return nullptr;
    auto* self = static_cast<NpScriptObject*>(object);
    self->m_host = host;
    self->m_api = api;
    return object;
}

NPObject* NpScriptObject::allocate(NPP, NPClass*)
{
    return new NpScriptObject();
}

void NpScriptObject::deallocate(NPObject* object)
{
    delete static_cast<NpScriptObject*>(object);
}

void NpScriptObject::invalidate(NPObject* object)
{
    auto* self = static_cast<NpScriptObject*>(object);
    // Only the API is dropped; m_host stays, so later callbacks can still convert names.
    self->m_api.reset();
}

bool NpScriptObject::hasMethod(NPObject* object, NPIdentifier name)
{
    auto* self = static_cast<NpScriptObject*>(object);
    return self->m_api && self->m_api->hasMethod(self->m_host->identifierName(name));
}

bool NpScriptObject::invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                            NPVariant* result)
{
    auto* self = static_cast<NpScriptObject*>(object);
    if (!self->m_api)
        return false;
    // The name is checked before any argument is converted, so an unknown method converts nothing.
    const std::string method = self->m_host->identifierName(name);
    if (!self->m_api->hasMethod(method))
        return false;
    try {
        VariantList list;
        for (uint32_t i = 0; i < argCount; ++i)
            list.push_back(self->m_host->toVariant(args[i]));
        // Keep the object alive even when the call ends the instance.
        std::shared_ptr<JSAPIAuto> api = self->m_api;
        const Variant value = api->invoke(method, list);
        self->m_host->toNPVariant(value, result);
        return true;
    } catch (const std::exception& e) {
        // The page sees the message only when the call itself reports success.
        self->m_host->setException(object, e.what());
        result->type = NPVariantType_Void;
        return true;
    }
}

bool NpScriptObject::invokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*)
{
    // The object cannot be called as a function; construct and removeProperty refuse in the same
    // way.
    return false;
}

bool NpScriptObject::hasProperty(NPObject* object, NPIdentifier name)
{
    auto* self = static_cast<NpScriptObject*>(object);
    return self->m_api && self->m_api->hasProperty(self->m_host->identifierName(name));
}

bool NpScriptObject::getProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    auto* self = static_cast<NpScriptObject*>(object);
    const std::string property = self->m_host->identifierName(name);
    if (!self->m_api || !self->m_api->hasProperty(property))
        return false;
    self->m_host->toNPVariant(self->m_api->getProperty(property), result);
    return true;
}

bool NpScriptObject::setProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    auto* self = static_cast<NpScriptObject*>(object);
    // While an API is attached this is always false, because JSAPIAuto attributes are read-only.
    return self->m_api
        && self->m_api->setProperty(self->m_host->identifierName(name), self->m_host->toVariant(*value));
}

bool NpScriptObject::removeProperty(NPObject*, NPIdentifier)
{
    return false;
}

bool NpScriptObject::enumerate(NPObject* object, NPIdentifier** names, uint32_t* count)
{
    auto* self = static_cast<NpScriptObject*>(object);
    *names = nullptr;
    *count = 0;
    // With no API, enumeration succeeds and lists no names.
    if (!self->m_api)
        return true;
    const std::vector<std::string> members = self->m_api->memberNames();
    const NPNetscapeFuncs* browser = self->m_host->browser();
    // The browser owns the returned array and frees it with its own allocator, so the array must
    // come from memalloc.
    auto* ids = static_cast<NPIdentifier*>(browser->memalloc(static_cast<uint32_t>(members.size() * sizeof(NPIdentifier))));
    // A null block reports failure, leaving names null and count zero.
    if (!ids)
        return false;
    for (size_t i = 0; i < members.size(); ++i)
        ids[i] = self->m_host->identifier(members[i]);
    *names = ids;
    *count = static_cast<uint32_t>(members.size());
    return true;
}

bool NpScriptObject::construct(NPObject*, const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

} // namespace FB

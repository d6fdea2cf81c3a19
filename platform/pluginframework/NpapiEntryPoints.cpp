// The NPAPI entry points of a plug-in library built on this framework: the four library
// functions a browser looks up by name, and the instance functions it gets through the
// plug-in table. Every browser call ends here on the browser's main thread.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BrowserHost.h"
#include "FactoryBase.h"
#include "JSAPIAuto.h"
#include "Npapi.h"
#include "NpScriptObject.h"
#include "PluginCore.h"

// Exports a C-linkage symbol with default visibility, so the browser can look it up by name even
// when the library hides its other symbols.
#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

namespace
{
// Our copy of the browser table: the browser may hand a shorter one; slots it lacks stay null.
NPNetscapeFuncs browserFuncs{};

// Per-instance state, owned through npp->pdata from a successful nppNew until nppDestroy deletes
// it.
struct NpInstance
{
    std::shared_ptr<FB::BrowserHost> host;
    std::shared_ptr<FB::PluginCore> plugin;
    NPObject* scriptObject = nullptr;   // our reference to the root object's browser face
};

NpInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<NpInstance*>(npp->pdata) : nullptr;
}

// The pointers handed out point into strings held by the factory, so they stay valid only while
// the factory lives. An empty mimetype yields the first description.
NPError getIdentityValue(NPPVariable variable, void* value, const std::string& mimetype)
{
    auto factory = getFactoryInstance();
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = factory->getPluginName().c_str();
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = factory->getPluginDescription(mimetype).c_str();
        return NPERR_NO_ERROR;
    default:
        return NPERR_INVALID_PARAM;
    }
}

// A write to a closed socket must never kill the browser; keep a handler the host chose.
void ignoreSigpipe()
{
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

NPError nppNew(NPMIMEType pluginType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[],
               NPSavedData*)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        auto inst = std::make_unique<NpInstance>();
        inst->host = std::make_shared<FB::BrowserHost>(&browserFuncs, instance);
        inst->plugin = getFactoryInstance()->createPlugin(pluginType ? pluginType : "");
        // Returning here lets the unique_ptr free the half-built instance, because pdata has not
        // been set yet.
        if (!inst->plugin)
            return NPERR_GENERIC_ERROR;
        inst->plugin->setHost(inst->host);
        std::vector<std::pair<std::string, std::string>> params;
        // Parameter pairs keep the page's order. An attribute with no name is skipped, and a
        // missing value becomes "".
        for (int16_t i = 0; i < argc; ++i)
            if (argn && argn[i])
                params.emplace_back(argn[i], argv && argv[i] ? argv[i] : "");
        inst->plugin->setParams(params);
        // pdata is set before onPluginReady, so calls back into the entry points during it can
        // find the instance.
        instance->pdata = inst.get();
        // A windowed plug-in is of no use in the hosts we serve, and we draw nothing.
        if (inst->plugin->isWindowless() && browserFuncs.setvalue)
            browserFuncs.setvalue(instance, NPPVpluginWindowBool, nullptr);
        // release() hands ownership to pdata before onPluginReady runs. If onPluginReady throws,
        // the catch below finds the instance through pdata, shuts its host down and deletes it.
        inst.release()->plugin->onPluginReady();
        return NPERR_NO_ERROR;
    } catch (...) {
        if (NpInstance* inst = instanceOf(instance)) {
            inst->host->shutdown();
            delete inst;
            instance->pdata = nullptr;
        }
        return NPERR_GENERIC_ERROR;
    }
}

NPError nppDestroy(NPP instance, NPSavedData** save)
{
    if (save)
        *save = nullptr;
    NpInstance* inst = instanceOf(instance);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        // The plug-in shuts down first, then drops its root API and our reference to the script
        // object, while the host can still reach the browser. Exceptions are swallowed so that the
        // host shutdown and delete below always run.
        inst->plugin->shutdown();
        inst->plugin->releaseRootJSAPI();
        if (inst->scriptObject)
            browserFuncs.releaseobject(inst->scriptObject);
        inst->plugin.reset();
    } catch (...) {
    }
    // Pending calls onto the main thread are dropped now, while the instance still exists.
    inst->host->shutdown();
    delete inst;
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP, NPWindow*)
{
    return NPERR_NO_ERROR;
}

NPError nppNewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*)
{
    // Streams are refused.
    return NPERR_GENERIC_ERROR;
}

NPError nppDestroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

void nppStreamAsFile(NPP, NPStream*, const char*)
{
}

int32_t nppWriteReady(NPP, NPStream*)
{
    // Zero asks the browser to send no stream data now. nppWrite claims every byte it is given, so
    // any data that does arrive is dropped.
    return 0;
}

int32_t nppWrite(NPP, NPStream*, int32_t, int32_t len, void*)
{
    return len;
}

void nppPrint(NPP, NPPrint*)
{
}

int16_t nppHandleEvent(NPP instance, void* event)
{
    NpInstance* inst = instanceOf(instance);
    // Returning 1 tells the browser the event was handled.
    return inst && inst->plugin->HandleEvent(event) ? 1 : 0;
}

void nppUrlNotify(NPP, const char*, NPReason, void*)
{
}

NPError nppGetValue(NPP instance, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    NpInstance* inst = instanceOf(instance);
    switch (variable) {
    case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = 0;
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
        if (!inst)
            return NPERR_INVALID_INSTANCE_ERROR;
        try {
            // The object is created on the first request and cached in inst for the rest of the
            // instance.
            if (!inst->scriptObject) {
                auto api = inst->plugin->getRootJSAPI();
                // A plug-in without a root API exposes no script object.
                if (!api)
                    return NPERR_GENERIC_ERROR;
                inst->scriptObject = FB::NpScriptObject::create(inst->host, api);
                if (!inst->scriptObject)
                    return NPERR_OUT_OF_MEMORY_ERROR;
            }
        } catch (...) {
            return NPERR_GENERIC_ERROR;
        }
        // The browser gets its own reference.
        *static_cast<NPObject**>(value) = browserFuncs.retainobject(inst->scriptObject);
        return NPERR_NO_ERROR;
    }
    default:
        // Other variables are identity questions, answered with the first MIME type's description.
        return getIdentityValue(variable, value, {});
    }
}

NPError nppSetValue(NPP, NPNVariable, void*)
{
    // Values set by the browser are not accepted.
    return NPERR_GENERIC_ERROR;
}
} // namespace

NP_EXPORT(const char*) NP_GetMIMEDescription()
{
    // The returned pointer lives in the factory's identity string.
    return getFactoryInstance()->getMIMEDescription().c_str();
}

NP_EXPORT(const char*) NP_GetPluginVersion()
{
    return getFactoryInstance()->getPluginVersion().c_str();
}

// Asked before NP_Initialize, without the browser table.
NP_EXPORT(NPError) NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    return getIdentityValue(variable, value, {});
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    if (!browser || !plugin)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // The version field holds the major number in its high byte and the minor in its low byte, so
    // 0x011A gives major 1 and minor 26. A major number newer than ours is refused.
    if ((browser->version >> 8) > NP_VERSION_MAJOR)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Everything we call up to the asynchronous call must be in the browser's table.
    if (browser->size < offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(void*)
        || (browser->version & 0xff) < NPVERS_HAS_PLUGIN_THREAD_ASYNC_CALL)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // A size of zero is accepted and handled below. Any other size must reach at least through the
    // setvalue slot that we fill.
    if (plugin->size != 0 && plugin->size < offsetof(NPPluginFuncs, setvalue) + sizeof(void*))
        return NPERR_INVALID_FUNCTABLE_ERROR;

    // Zeroing first leaves every slot past the browser's size null, and callers such as nppNew
    // check those slots before use.
    browserFuncs = NPNetscapeFuncs{};
    std::memcpy(&browserFuncs, browser, std::min<size_t>(browser->size, sizeof browserFuncs));

    // Writing only size bytes keeps us inside the browser's table. A zero size falls back to the
    // fields that end before gotfocus.
    const uint16_t size = plugin->size != 0 ? std::min<uint16_t>(plugin->size, sizeof(NPPluginFuncs))
                                            : static_cast<uint16_t>(offsetof(NPPluginFuncs, gotfocus));
    NPPluginFuncs ours{};
    ours.size = size;
    ours.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    ours.newp = &nppNew;
    ours.destroy = &nppDestroy;
    ours.setwindow = &nppSetWindow;
    ours.newstream = &nppNewStream;
    ours.destroystream = &nppDestroyStream;
    ours.asfile = &nppStreamAsFile;
    ours.writeready = &nppWriteReady;
    ours.write = &nppWrite;
    ours.print = &nppPrint;
    ours.event = &nppHandleEvent;
    ours.urlnotify = &nppUrlNotify;
    ours.getvalue = &nppGetValue;
    ours.setvalue = &nppSetValue;
    std::memcpy(plugin, &ours, size);

    // This runs on each successful initialise, before the plug-in's own global setup.
    ignoreSigpipe();
    try {
        getFactoryInstance()->globalPluginInitialize();
    } catch (...) {
        // If global setup throws, the browser is told the module failed to load.
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown()
{
    // Errors at unload are swallowed, so the browser always gets success.
    try {
        getFactoryInstance()->globalPluginDeinitialize();
    } catch (...) {
    }
    return NPERR_NO_ERROR;
}

#include "PluginFactory.h"

#include <dlfcn.h>

#include "ModuleAdapter.h"
#include "Quarn.h"

namespace
{
// A Qt host runs its post routines inside ~QCoreApplication, before the process starts
// unloading libraries: the engine stops and saves while everything it uses still exists.
// Found by name, so the plug-in works in any host without linking Qt.
void registerQtQuitHook()
{
    static bool registered = false;
    if (registered)
        return;
    using CleanUpFunction = void (*)();
    using AddPostRoutine = void (*)(CleanUpFunction);
    // void qAddPostRoutine(QtCleanUpFunction)
    void* symbol = dlsym(RTLD_DEFAULT, "_Z15qAddPostRoutinePFvvE");
    if (!symbol)
        return;
    reinterpret_cast<AddPostRoutine>(symbol)(&releaseModuleAdapter);
    registered = true;
}
} // namespace

std::shared_ptr<FB::FactoryBase> getFactoryInstance()
{
    static std::shared_ptr<PluginFactory> factory = std::make_shared<PluginFactory>();
    return factory;
}

PluginFactory::PluginFactory()
    : FB::FactoryBase({"QuarnPlugin", "application/x-quarn::Quarn is a P2P network.;", "1.1.1"})
{
}

PluginFactory::~PluginFactory() = default;

std::shared_ptr<FB::PluginCore> PluginFactory::createPlugin(const std::string&)
{
    return std::make_shared<Quarn>();
}

void PluginFactory::globalPluginInitialize()
{
    ensureModuleAdapter();
    registerQtQuitHook();
}

void PluginFactory::globalPluginDeinitialize()
{
    releaseModuleAdapter();
}

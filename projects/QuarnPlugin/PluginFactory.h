#pragma once

#include <memory>
#include <string>

#include "FactoryBase.h"

// The program's configuration of the framework: the plug-in's identity, one Quarn per
// embedding element, and the module-wide adapter's life.
class PluginFactory : public FB::FactoryBase
{
public:
    static constexpr const char* MimeType = "application/x-quarn";

    PluginFactory();
    ~PluginFactory() override;

    std::shared_ptr<FB::PluginCore> createPlugin(const std::string& mimetype) override;
    // Makes the adapter again after an earlier de-initialisation, and hooks the engine's
    // stop onto the quit of a Qt host.
    void globalPluginInitialize() override;
    // Ends the workers, stops the engine and releases the adapter.
    void globalPluginDeinitialize() override;
};

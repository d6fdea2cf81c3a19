#pragma once

#include <map>
#include <memory>
#include <string>

namespace FB
{
class PluginCore;

// What browsers read about the plug-in before they load it.
struct PluginIdentity
{
    std::string name;
    // "type:extensions:description;" entries, as the NPAPI MIME description list.
    std::string mimeDescription;
    std::string version;
};

// Makes plug-in objects and answers the identity questions. The plug-in library defines
// getFactoryInstance(); every entry point goes through it.
class FactoryBase
{
public:
    explicit FactoryBase(PluginIdentity identity);
    virtual ~FactoryBase();
    FactoryBase(const FactoryBase&) = delete;
    FactoryBase& operator=(const FactoryBase&) = delete;

    virtual std::shared_ptr<PluginCore> createPlugin(const std::string& mimetype) = 0;
    virtual void globalPluginInitialize();
    virtual void globalPluginDeinitialize();

    // The answers stay valid while the factory lives (browsers keep the pointers).
    virtual const std::string& getPluginName() const;
    virtual const std::string& getMIMEDescription() const;
    virtual const std::string& getPluginVersion() const;
    // The description of the MIME type, or of the first one when none is named.
    virtual const std::string& getPluginDescription(const std::string& mimetype = {}) const;

private:
    PluginIdentity m_identity;
    std::map<std::string, std::string> m_descriptions;   // MIME type -> description
    std::string m_firstDescription;
};

} // namespace FB

// Defined by the plug-in library.
std::shared_ptr<FB::FactoryBase> getFactoryInstance();

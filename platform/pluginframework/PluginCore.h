#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Variant.h"

namespace FB
{
class BrowserHost;
class JSAPIAuto;

// One plug-in object per embedding element. The framework gives it its browser host and
// the element's parameters, calls onPluginReady, and asks createJSAPI for the root
// scriptable object the first time the page touches the element.
class PluginCore : public std::enable_shared_from_this<PluginCore>
{
public:
    PluginCore();
    virtual ~PluginCore();
    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    // Any thread.
    std::shared_ptr<BrowserHost> getHost() const;

    // Main thread.
    void setHost(std::shared_ptr<BrowserHost> host);
    // Attributes and <param> values of the element; names compare case-insensitively.
    void setParams(const std::vector<std::pair<std::string, std::string>>& params);
    std::optional<Variant> getParam(const std::string& name) const;
    std::shared_ptr<JSAPIAuto> getRootJSAPI();
    // Lets go of the root object and every page object it holds.
    void releaseRootJSAPI();

    virtual bool HandleEvent(void* event);
    virtual void onPluginReady();
    virtual void shutdown();
    virtual std::shared_ptr<JSAPIAuto> createJSAPI() = 0;
    virtual bool isWindowless();

private:
    mutable std::mutex m_hostMutex;
    std::shared_ptr<BrowserHost> m_host;
    std::map<std::string, std::string> m_params;
    std::shared_ptr<JSAPIAuto> m_rootApi;
};

} // namespace FB

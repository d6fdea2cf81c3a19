#include "Quarn.h"

#include <mutex>

#include "BrowserHost.h"
#include "ModuleAdapter.h"
#include "QuarnAPI.h"
#include "TamskenAdapter.h"
#include "UrlOpener.h"
#include "UserDirs.h"
#include "WorkerThreads.h"

namespace
{
// currentPlugin: the plug-in created last, cleared when any plug-in goes. The engine
// thread reads it, the main thread writes it.
std::mutex currentPluginMutex;
Quarn* currentPlugin = nullptr;
} // namespace

Quarn::Quarn()
{
    {
        std::lock_guard<std::mutex> lock(currentPluginMutex);
        currentPlugin = this;
    }
    if (auto adapter = getModuleAdapter())
        adapter->addListener(&Quarn::onStartStatusChanged);
}

Quarn::~Quarn()
{
    if (auto adapter = getModuleAdapter())
        adapter->removeListener(&Quarn::onStartStatusChanged);
    releaseRootJSAPI();
    {
        std::lock_guard<std::mutex> lock(currentPluginMutex);
        currentPlugin = nullptr;
    }
    // Workers waiting for this plug-in end now, without calling back.
    WorkerThreads::instance().wakeAll();
}

bool Quarn::HandleEvent(void*)
{
    return false;
}

void Quarn::onPluginReady()
{
    auto host = getHost();
    host->setConsoleLogging(false);
    const auto param = getParam("logging");
    if (!param)
        return;
    const auto logging = param->toBool();
    if (logging && *logging) {
        host->setConsoleLogging(true);
        host->htmlLog("Console logging is enabled!");
    }
}

void Quarn::shutdown()
{
}

std::shared_ptr<FB::JSAPIAuto> Quarn::createJSAPI()
{
    return std::make_shared<QuarnAPI>(std::static_pointer_cast<Quarn>(shared_from_this()), getHost());
}

bool Quarn::isWindowless()
{
    return true;
}

void Quarn::onStartStatusChanged(int status)
{
    std::lock_guard<std::mutex> lock(currentPluginMutex);
    if (!currentPlugin)
        return;
    const Quarn* plugin = currentPlugin;
    if (auto host = currentPlugin->getHost())
        host->scheduleOnMainThread([plugin, status] { fireOnMainThread(plugin, status); });
}

void Quarn::fireOnMainThread(const Quarn* plugin, int status)
{
    std::shared_ptr<QuarnAPI> api;
    {
        std::lock_guard<std::mutex> lock(currentPluginMutex);
        // Only a plug-in that is still current fires; a destroyed one has cleared the pointer.
        if (currentPlugin != plugin)
            return;
        api = std::static_pointer_cast<QuarnAPI>(currentPlugin->getRootJSAPI());
    }
    if (api)
        api->fireStartStatusChanged(status);
}

std::string Quarn::getDefaultDownloadDir()
{
    if (auto downloads = UserDirs::folder("DOWNLOAD"))
        return *downloads;
    const std::string documents = UserDirs::folder("DOCUMENTS").value_or(UserDirs::home() + "/Documents");
    return documents + "/Quarn";
}

void Quarn::handleMagnets(const std::shared_ptr<FB::BrowserHost>& host, const std::vector<std::string>& texts,
                          std::vector<std::string>& result)
{
    std::vector<std::string> magnets;
    for (const std::string& text : texts)
        if (text.compare(0, 7, "magnet:") == 0)
            magnets.push_back(text);
    // Opened together, so a list of openers that do not return holds this worker for one
    // wait, not one wait per link.
    const std::vector<bool> opened = UrlOpener::openAll(magnets);
    int count = 0;
    for (size_t i = 0; i < magnets.size(); ++i) {
        if (opened[i]) {
            result.push_back(magnets[i]);
            ++count;
        }
    }
    host->htmlLog("Processed " + std::to_string(count) + " magnets.");
}

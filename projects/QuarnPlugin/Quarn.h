#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PluginCore.h"

namespace FB
{
class BrowserHost;
}

// The plug-in object: one per embedding element. It registers the start-status relay
// with the module's adapter and becomes the current plug-in, the one whose page hears
// the statuses.
class Quarn : public FB::PluginCore
{
public:
    Quarn();
    ~Quarn() override;

    bool HandleEvent(void* event) override;
    void onPluginReady() override;
    void shutdown() override;
    std::shared_ptr<FB::JSAPIAuto> createJSAPI() override;
    bool isWindowless() override;

    // The adapter's status callback, called on the reporting thread: it only queues the
    // status to the main thread of the current plug-in, which fires it to its page.
    static void onStartStatusChanged(int status);
    static std::string getDefaultDownloadDir();
    // Opens each text that starts with "magnet:" and appends the opened ones to `result`.
    static void handleMagnets(const std::shared_ptr<FB::BrowserHost>& host, const std::vector<std::string>& texts,
                              std::vector<std::string>& result);

private:
    static void fireOnMainThread(const Quarn* plugin, int status);
};

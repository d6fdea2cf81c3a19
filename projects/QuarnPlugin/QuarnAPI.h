#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JSAPIAuto.h"

class Quarn;
class TamskenAdapter;

// The page's scriptable object: start statuses and error codes as read-only attributes,
// getTamskenInfo, handleMagnets, getDefaultDownloadDir, version, and the event
// onTamskenStartStatusChanged.
class QuarnAPI : public FB::JSAPIAuto
{
public:
    QuarnAPI(const std::shared_ptr<Quarn>& plugin, const std::shared_ptr<FB::BrowserHost>& host);
    ~QuarnAPI() override;

    // Main thread. Throws "The plugin is invalid" when the plug-in object is gone.
    std::shared_ptr<Quarn> getPlugin() const;
    // Any thread.
    void fireStartStatusChanged(int status);

    // Main thread: true when the worker started.
    bool getTamskenInfo(const FB::JSObjectPtr& callback);
    bool handleMagnets(const std::vector<std::string>& links, const FB::JSObjectPtr& callback);
    std::string version() const;

    void invalidate() override;

private:
    // What a worker carries: weak references only, checked on the main thread, so a
    // worker never keeps the plug-in or this object alive.
    struct Request
    {
        std::weak_ptr<Quarn> plugin;
        std::weak_ptr<QuarnAPI> api;
        std::shared_ptr<FB::BrowserHost> host;
        uint64_t id = 0;
    };

    static void getTamskenInfoWorker(const Request& request, const std::shared_ptr<TamskenAdapter>& adapter);
    static void handleMagnetsWorker(const Request& request, const std::vector<std::string>& links);
    static void answer(const Request& request, FB::Variant value);

    void checkPage() const;
    Request newRequest(const FB::JSObjectPtr& callback);
    void deliver(uint64_t id, const FB::Variant& value);

    std::weak_ptr<Quarn> m_plugin;
    std::shared_ptr<FB::BrowserHost> m_host;
    std::map<uint64_t, FB::JSObjectPtr> m_callbacks;   // waiting for their worker's answer
    uint64_t m_nextRequest = 1;
};

/*
 * The script object a page sees. It publishes error and start-status constants, and methods that
 * fetch the engine's info and open magnet links. Both of those tasks run on WorkerThreads. The
 * page's callback is stored in m_callbacks under a request id. The worker's result is scheduled
 * back to the main thread, where deliver() removes the callback and invokes it once.
 */
#include "QuarnAPI.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "BrowserHost.h"
#include "JSObject.h"
#include "ModuleAdapter.h"
#include "Quarn.h"
#include "SiteCheck.h"
#include "TamskenAdapter.h"
#include "WorkerThreads.h"

namespace
{
// The interval at which a worker rechecks the engine; a false result from waitFor ends the worker
// without an answer.
constexpr std::chrono::milliseconds StartCheckPeriod{1000};
// Also published to the page as constants of the same names.
constexpr int ERROR_TAMSKEN_IS_NOT_RUNNING = 1;
constexpr int ERROR_TAMSKEN_INFO_IS_NOT_FOUND = 2;
// Links one call may hand over; each one starts a program, and a page's "length" is
// whatever the page says.
constexpr size_t MaxMagnets = 100;

FB::JSObjectPtr callbackArgument(const FB::VariantList& args, size_t index)
{
    // A missing callback, or one that is not an object, throws to the page before any request is
    // stored.
    if (args.size() <= index || !args[index].asObject())
        throw FB::ScriptError("A callback function is required");
    return args[index].asObject();
}
// The page's "length" as a count: a whole number of 0 or more, else none. A count
// beyond MaxMagnets reads as MaxMagnets + 1; the double is compared, never cast, while it
// may be NaN, infinite or beyond every integer type.
std::optional<size_t> linkCount(const FB::Variant& length)
{
    if (const int32_t* whole = length.asInt())
        return *whole >= 0 ? std::optional<size_t>(static_cast<size_t>(*whole)) : std::nullopt;
    const double* number = length.asDouble();
    // !(x >= 0) rejects NaN as well as negatives, and floor(x) != x rejects fractions: 2.5 and NaN
    // give none, while infinity or 1e300 give MaxMagnets + 1, which requireFewLinks then refuses.
    if (!number || !(*number >= 0) || std::floor(*number) != *number)
        return std::nullopt;
    if (*number > static_cast<double>(MaxMagnets))
        return MaxMagnets + 1;
    return static_cast<size_t>(*number);
}

void requireFewLinks(size_t count)
{
    if (count > MaxMagnets)
        throw FB::ScriptError("At most " + std::to_string(MaxMagnets) + " links are handled at once");
}

// The texts of the first argument: a list, or a page array read item by item.
std::vector<std::string> linksArgument(const FB::VariantList& args)
{
    std::vector<std::string> links;
    const FB::VariantList* list = args.empty() ? nullptr : args[0].asList();
    const FB::JSObjectPtr array = args.empty() ? nullptr : args[0].asObject();
    // A list arrives whole, so its size is checked directly; an item without text becomes an empty
    // string, which handleMagnets then skips as not a magnet.
    if (list) {
        requireFewLinks(list->size());
        for (const FB::Variant& item : *list)
            links.push_back(item.toString().value_or(""));
        return links;
    }
    if (!array)
        throw FB::ScriptError("An array of links is required");
    const std::optional<size_t> count = linkCount(array->getProperty("length"));
    if (!count)
        throw FB::ScriptError("An array of links is required");
    // The count is checked before the loop, so no more than MaxMagnets properties are ever read
    // from the page's object.
    requireFewLinks(*count);
    for (size_t i = 0; i < *count; ++i)
        links.push_back(array->getProperty(std::to_string(i)).toString().value_or(""));
    return links;
}
} // namespace

QuarnAPI::QuarnAPI(const std::shared_ptr<Quarn>& plugin, const std::shared_ptr<FB::BrowserHost>& host)
    : FB::JSAPIAuto(host), m_plugin(plugin), m_host(host)
{
    const std::pair<const char*, int> constants[] = {
        {"ERROR_TAMSKEN_IS_NOT_RUNNING", ERROR_TAMSKEN_IS_NOT_RUNNING},
        {"ERROR_TAMSKEN_INFO_IS_NOT_FOUND", ERROR_TAMSKEN_INFO_IS_NOT_FOUND},
        {"TamskenStartStatus_Init_Started", TamskenStartStatus_Init_Started},
        {"TamskenStartStatus_Init_Finished", TamskenStartStatus_Init_Finished},
        {"TamskenStartStatus_Exit_Started", TamskenStartStatus_Exit_Started},
        {"TamskenStartStatus_Exit_Finished", TamskenStartStatus_Exit_Finished},
        {"TamskenStartStatus_InitTracking_Started", TamskenStartStatus_InitTracking_Started},
        {"TamskenStartStatus_InitTracking_Finished", TamskenStartStatus_InitTracking_Finished},
        {"TamskenStartStatus_InitDownloadManager_Started", TamskenStartStatus_InitDownloadManager_Started},
        {"TamskenStartStatus_InitDownloadManager_Finished", TamskenStartStatus_InitDownloadManager_Finished},
        {"TamskenStartStatus_InitShareManager_Started", TamskenStartStatus_InitShareManager_Started},
        {"TamskenStartStatus_InitShareManager_Finished", TamskenStartStatus_InitShareManager_Finished},
    };
    for (const auto& [name, value] : constants) {
        // Each value is copied into its own getter lambda.
        const int v = value;
        registerProperty(name, [v] { return FB::Variant(v); });
    }

    registerMethod("getTamskenInfo", [this](const FB::VariantList& args) {
        return FB::Variant(getTamskenInfo(callbackArgument(args, 0)));
    });
    registerMethod("handleMagnets", [this](const FB::VariantList& args) {
        // The page is checked before anything of its array is read: a refused page may
        // not make us walk an array of its choosing.
        getPlugin();
        checkPage();
        // The callback is checked before the links, so a call without one fails before any array
        // is walked.
        const FB::JSObjectPtr callback = callbackArgument(args, 1);
        // handleMagnets() repeats the plug-in and page checks; the ones above only guard the array
        // walk.
        return FB::Variant(handleMagnets(linksArgument(args), callback));
    });
    registerMethod("getDefaultDownloadDir",
                   [](const FB::VariantList&) { return FB::Variant(Quarn::getDefaultDownloadDir()); });
    registerMethod("version", [this](const FB::VariantList&) { return FB::Variant(version()); });
    registerEvent("onTamskenStartStatusChanged");
}

QuarnAPI::~QuarnAPI() = default;

std::shared_ptr<Quarn> QuarnAPI::getPlugin() const
{
    auto plugin = m_plugin.lock();
    // The plug-in is held weakly; once it is gone every method that checks it throws to the page.
    if (!plugin)
        throw FB::ScriptError("The plugin is invalid");
    return plugin;
}

void QuarnAPI::fireStartStatusChanged(int status)
{
    fireEvent("onTamskenStartStatusChanged", {FB::Variant(status)});
}

void QuarnAPI::checkPage() const
{
    const std::string url = m_host->pageUrl();
    if (!SiteCheck::isAllowed(url)) {
        // The refused URL goes to stderr, and the page gets a script error before any request is
        // stored.
        std::fprintf(stderr, "LOG_WARN: plug-in refused the page \"%s\"\n", url.c_str());
        throw FB::ScriptError("This page may not use the plugin");
    }
}

QuarnAPI::Request QuarnAPI::newRequest(const FB::JSObjectPtr& callback)
{
    Request request;
    request.plugin = m_plugin;
    request.api = std::static_pointer_cast<QuarnAPI>(shared_from_this());
    request.host = m_host;
    // Ids only increase, so an answer for a request whose callback invalidate() dropped finds no
    // entry in deliver().
    request.id = m_nextRequest++;
    m_callbacks[request.id] = callback;
    return request;
}

bool QuarnAPI::getTamskenInfo(const FB::JSObjectPtr& callback)
{
    getPlugin();
    checkPage();
    auto adapter = getModuleAdapter();
    // After the module adapter is released the call returns false, and no callback is stored.
    if (!adapter)
        return false;
    const Request request = newRequest(callback);
    const bool started = WorkerThreads::instance().start(
        [request, adapter] { getTamskenInfoWorker(request, adapter); });
    // A worker that never started cannot answer, so its callback is removed at once.
    if (!started)
        m_callbacks.erase(request.id);
    return started;
}

bool QuarnAPI::handleMagnets(const std::vector<std::string>& links, const FB::JSObjectPtr& callback)
{
    getPlugin();
    checkPage();
    const Request request = newRequest(callback);
    const bool started = WorkerThreads::instance().start([request, links] { handleMagnetsWorker(request, links); });
    if (!started)
        m_callbacks.erase(request.id);
    return started;
}

std::string QuarnAPI::version() const
{
    return "1.1.1";
}

void QuarnAPI::invalidate()
{
    // Callbacks are dropped first, so answers already queued to the main thread find nothing in
    // deliver().
    m_callbacks.clear();
    FB::JSAPIAuto::invalidate();
}

void QuarnAPI::getTamskenInfoWorker(const Request& request, const std::shared_ptr<TamskenAdapter>& adapter)
{
    auto& workers = WorkerThreads::instance();
    const auto pluginGone = [&request] { return request.plugin.expired(); };
    // A plug-in that is gone before the worker runs gets no answer, and the engine is not started.
    if (pluginGone())
        return;
    if (!adapter->isRunning()) {
        // The engine is started only when it is not running; after the first wait the loop below
        // polls until it runs or reports a failed start.
        adapter->start();
        if (!workers.waitFor(StartCheckPeriod, pluginGone))
            return;
    }
    // The engine sets its running flag only once its loop runs; no status says so.
    while (!adapter->isRunning()) {
        // A start step failed: the engine is gone and will not come up by waiting.
        if (adapter->hasStartFailed()) {
            answer(request, FB::VariantMap{{"error", ERROR_TAMSKEN_IS_NOT_RUNNING}});
            return;
        }
        if (!workers.waitFor(StartCheckPeriod, pluginGone))
            return;
    }
    TamskenAdapter::Info info;
    // The 'info not found' error is sent when getInfo returns false.
    if (adapter->getInfo(info))
        answer(request, FB::VariantMap{{"auth_token", info.auth_token}, {"address", info.address}});
    else
        answer(request, FB::VariantMap{{"error", ERROR_TAMSKEN_INFO_IS_NOT_FOUND}});
}

void QuarnAPI::handleMagnetsWorker(const Request& request, const std::vector<std::string>& links)
{
    // A plug-in that is already gone opens no links and gets no answer.
    if (request.plugin.expired())
        return;
    std::vector<std::string> opened;
    Quarn::handleMagnets(request.host, links, opened);
    answer(request, FB::VariantList(opened.begin(), opened.end()));
}

void QuarnAPI::answer(const Request& request, FB::Variant value)
{
    // The value is copied into the task and the API is held weakly, so an API destroyed before the
    // main thread runs the task drops the answer.
    request.host->scheduleOnMainThread([api = request.api, id = request.id, value] {
        if (auto self = api.lock())
            self->deliver(id, value);
    });
}

void QuarnAPI::deliver(uint64_t id, const FB::Variant& value)
{
    auto it = m_callbacks.find(id);
    // An unknown id or an expired plug-in means no callback runs.
    if (it == m_callbacks.end() || m_plugin.expired())
        return;
    const FB::JSObjectPtr callback = it->second;
    // The entry is erased before the callback is invoked, so each callback runs at most once even
    // if the page calls back into this object during it.
    m_callbacks.erase(it);
    callback->invokeDefault({value});
}

/*
 * Keeps one embedded plug-in instance's browser host, element parameters and lazily built root
 * scripting object. Subclasses supply createJSAPI and may override the event and lifecycle hooks,
 * whose defaults do nothing. The host pointer is guarded by a mutex so any thread can read it,
 * while parameters and the root object are used without locking.
 */
#include "PluginCore.h"

#include <algorithm>
#include <cctype>

#include "BrowserHost.h"
#include "JSAPIAuto.h"

namespace FB
{
namespace
{
// Lowers each byte on its own, so names compare case-insensitively for ASCII letters; the unsigned
// char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

PluginCore::PluginCore() = default;

PluginCore::~PluginCore() = default;

std::shared_ptr<BrowserHost> PluginCore::getHost() const
{
    std::lock_guard<std::mutex> lock(m_hostMutex);
    // The copy is made under the lock, so the caller keeps the host alive even if setHost replaces
    // it meanwhile.
    return m_host;
}

void PluginCore::setHost(std::shared_ptr<BrowserHost> host)
{
    std::lock_guard<std::mutex> lock(m_hostMutex);
    m_host = std::move(host);
}

void PluginCore::setParams(const std::vector<std::pair<std::string, std::string>>& params)
{
    // emplace never overwrites, so with duplicate names the first value wins: "Src" then "src"
    // keeps the value given for "Src".
    for (const auto& [name, value] : params)
        m_params.emplace(lowerCase(name), value);
}

std::optional<Variant> PluginCore::getParam(const std::string& name) const
{
    auto it = m_params.find(lowerCase(name));
    if (it == m_params.end())
        return std::nullopt;
    return Variant(it->second);
}

std::shared_ptr<JSAPIAuto> PluginCore::getRootJSAPI()
{
    // Built on first use and reused afterwards; after releaseRootJSAPI the next call builds a new
    // object.
    if (!m_rootApi)
        m_rootApi = createJSAPI();
    return m_rootApi;
}

void PluginCore::releaseRootJSAPI()
{
    // Invalidated before the pointer is dropped, since other holders of the shared pointer may
    // keep the object alive.
    if (m_rootApi)
        m_rootApi->invalidate();
    m_rootApi.reset();
}

bool PluginCore::HandleEvent(void*)
{
    return false;
}

void PluginCore::onPluginReady()
{
}

void PluginCore::shutdown()
{
}

bool PluginCore::isWindowless()
{
    return true;
}

} // namespace FB

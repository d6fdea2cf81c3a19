#include "Uploader.h"

#include <mutex>

#include <curl/curl.h>

#include "YktTracker.h"

namespace
{
// Never destroyed: a tracker kept until process exit may still read them from its
// I/O thread while static objects are torn down.
std::mutex& addressMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::string& addressValue()   // empty: nothing is sent
{
    static auto* value = new std::string;
    return *value;
}

size_t discardBody(char* /*data*/, size_t size, size_t count, void* /*user*/)
{
    return size * count;
}

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
} // namespace

Uploader::Uploader() : Uploader(DefaultConnectTimeoutMs, DefaultTotalTimeoutMs)
{
}

Uploader::Uploader(long connectTimeoutMs, long totalTimeoutMs)
    : m_connectTimeoutMs(connectTimeoutMs), m_totalTimeoutMs(totalTimeoutMs)
{
    // libcurl's global set-up is not thread-safe against the process's own start and
    // exit: do it on the thread that makes the uploader, not on the I/O thread.
    initCurlOnce();
}

Uploader::~Uploader()
{
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

void Uploader::setCollectorAddress(const std::string& address)
{
    std::lock_guard<std::mutex> guard(addressMutex());
    addressValue() = address;
}

std::string Uploader::collectorAddress()
{
    std::lock_guard<std::mutex> guard(addressMutex());
    return addressValue();
}

bool Uploader::init()
{
    initCurlOnce();
    if (!m_handle)
        m_handle = curl_easy_init();
    if (!m_handle) {
        m_lastResult = CURLE_FAILED_INIT;
        return false;
    }
    m_lastResult = curl_easy_setopt(m_handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // Without limits a collector that accepts and never answers holds the I/O thread,
    // and so the tracker's destruction, for ever. No signals: we run inside a host process.
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);
    // The address comes from the user's conf.xml: plain web requests only, no file://,
    // no other protocol libcurl knows.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // The answer's body is of no use; by default libcurl would print it to stdout.
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, discardBody);
    m_initialised = true;
    return m_lastResult == CURLE_OK;
}

bool Uploader::send(const std::string& path, const std::string& userAgent, void* tracker,
                    void* transaction)
{
    // No address, nothing sent: check before libcurl is even set up.
    std::string address = collectorAddress();
    if (address.empty())
        return false;
    if (!m_initialised && !init())
        return false;
    if (address.back() == '/')
        address.pop_back();
    const std::string url = address + path;
    CURLcode result = curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
    if (result == CURLE_OK)
        result = curl_easy_setopt(m_handle, CURLOPT_USERAGENT, userAgent.c_str());
    if (result == CURLE_OK)
        result = curl_easy_perform(m_handle);
    m_lastResult = result;
    if (result != CURLE_OK)
        return false;
    // A server error means the collector did not take the event: keep it for next time.
    long status = 0;
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 500)
        return false;
    YktTracker::sendRequestCallback(true, static_cast<YktTrackerPrivate*>(tracker),
                                    static_cast<YktTransaction*>(transaction));
    return true;
}

std::string Uploader::errorString()
{
    return curl_easy_strerror(static_cast<CURLcode>(m_lastResult));
}

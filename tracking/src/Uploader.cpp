#include "Uploader.h"

#include <mutex>

#include "CurlLibrary.h"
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
} // namespace

Uploader::Uploader() : Uploader(DefaultConnectTimeoutMs, DefaultTotalTimeoutMs)
{
}

Uploader::Uploader(long connectTimeoutMs, long totalTimeoutMs)
    : m_connectTimeoutMs(connectTimeoutMs), m_totalTimeoutMs(totalTimeoutMs)
{
}

Uploader::~Uploader()
{
    if (m_handle)
        m_curl->easyCleanup(m_handle);
}

void Uploader::setCollectorAddress(const std::string& address)
{
    // libcurl's global set-up is not thread-safe against the process's own start and
    // exit: it is done on the thread that sets the address (at start), not on the I/O
    // thread, and only once there is somewhere to send to.
    if (!address.empty())
        CurlLibrary::get();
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
    m_curl = CurlLibrary::get();
    if (m_curl && !m_handle)
        m_handle = m_curl->easyInit();
    if (!m_handle) {
        m_lastResult = CURLE_FAILED_INIT;
        return false;
    }
    m_lastResult = m_curl->easySetopt(m_handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // Without limits a collector that accepts and never answers holds the I/O thread,
    // and so the tracker's destruction, for ever. No signals: we run inside a host process.
    m_curl->easySetopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    m_curl->easySetopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
    m_curl->easySetopt(m_handle, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);
    // The address comes from the user's conf.xml: plain web requests only, no file://,
    // no other protocol libcurl knows.
#if LIBCURL_VERSION_NUM >= 0x075500
    m_curl->easySetopt(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    m_curl->easySetopt(m_handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // The answer's body is of no use; by default libcurl would print it to stdout.
    m_curl->easySetopt(m_handle, CURLOPT_WRITEFUNCTION, discardBody);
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
    CURLcode result = m_curl->easySetopt(m_handle, CURLOPT_URL, url.c_str());
    if (result == CURLE_OK)
        result = m_curl->easySetopt(m_handle, CURLOPT_USERAGENT, userAgent.c_str());
    if (result == CURLE_OK)
        result = m_curl->easyPerform(m_handle);
    m_lastResult = result;
    if (result != CURLE_OK)
        return false;
    // A server error means the collector did not take the event: keep it for next time.
    long status = 0;
    m_curl->easyGetinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 500)
        return false;
    YktTracker::sendRequestCallback(true, static_cast<YktTrackerPrivate*>(tracker),
                                    static_cast<YktTransaction*>(transaction));
    return true;
}

std::string Uploader::errorString()
{
    if (!m_curl)
        return "libcurl: " + CurlLibrary::error();
    return m_curl->easyStrerror(static_cast<CURLcode>(m_lastResult));
}

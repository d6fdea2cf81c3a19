#pragma once

#include <string>

#include "YktUploader.h"

struct CurlLibrary;

// The collector request over libcurl: an HTTP GET of the collector address followed by
// the request path. One easy handle (and so one connection) is reused for every request.
// An empty collector address sends nothing; an answer of 500 or more is not a delivery.
class Uploader : public YktUploader
{
public:
    // Bounds on one request, so a collector that never answers cannot hold the I/O
    // thread (and with it the tracker's destruction) for ever.
    static constexpr long DefaultConnectTimeoutMs = 5000;
    static constexpr long DefaultTotalTimeoutMs = 10000;

    Uploader();
    Uploader(long connectTimeoutMs, long totalTimeoutMs);
    ~Uploader() override;
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    bool init() override;
    bool send(const std::string& path, const std::string& userAgent, void* tracker,
              void* transaction) override;
    std::string errorString() override;

    // The library's collector address: scheme and host (and port), no path, for example
    // "http://127.0.0.1:8080". Empty by default. Read at every request.
    static void setCollectorAddress(const std::string& address);
    static std::string collectorAddress();

private:
    bool m_initialised = false;
    int m_lastResult = 0;
    const CurlLibrary* m_curl = nullptr;   // set by init()
    void* m_handle = nullptr;             // CURL*
    long m_connectTimeoutMs;
    long m_totalTimeoutMs;
};

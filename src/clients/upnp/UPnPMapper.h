#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct UPNPDev;

// Asks the home router (a UPnP Internet gateway) to forward ports to this computer. The
// gateway is discovered once; each mapping is one request with no expiry, and mappings
// are never removed. Discovery and mappings are synchronous exchanges with the router
// that hold the calling loop: discovery for about its delay, each mapping until the
// router answers.
class UPnPMapper
{
public:
    // How long discovery waits for answers, in milliseconds.
    static constexpr int DiscoveryDelay = 500;

    UPnPMapper();
    ~UPnPMapper();
    UPnPMapper(const UPnPMapper&) = delete;
    UPnPMapper& operator=(const UPnPMapper&) = delete;

    // Finds a connected gateway; true at once when one was found before.
    bool discover();
    // Forwards the same external port to `port` of this computer; false without a
    // gateway (silently) or when the router refuses (logged). A lease of 0 never expires.
    bool addPortMapping(uint16_t port, bool tcp, const std::string& description, uint32_t lease);
    static const char* protocolName(bool tcp) { return tcp ? "TCP" : "UDP"; }

    bool isDiscovered() const { return m_discovered; }
    // This computer's address towards the gateway; empty before discovery.
    const std::string& getLanAddress() const { return m_lanAddress; }
    // The local socket of a minissdpd daemon to ask first; empty asks none. By default the
    // library's own path.
    void setMinissdpdSocket(const std::string& path) { m_minissdpdSocket = path; m_hasMinissdpdSocket = true; }

private:
    struct Gateway;

    bool m_discovered = false;
    UPNPDev* m_devices = nullptr;
    std::unique_ptr<Gateway> m_gateway;   // the gateway's URLs and service data
    std::string m_lanAddress;
    std::string m_minissdpdSocket;
    bool m_hasMinissdpdSocket = false;
};

/*
 * Wraps miniupnpc for one gateway. discover() runs SSDP discovery once, optionally through a
 * minissdpd socket. On success it keeps the device list, the gateway's URLs and service data, and
 * this host's LAN address, then sets m_discovered. addPortMapping sends one AddPortMapping request
 * to that gateway's control URL, using the stored service type and LAN address. The destructor
 * frees the library's allocations only when m_discovered is set, since only then does the object
 * hold them.
 */
#include "clients/upnp/UPnPMapper.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "Log.h"

// Defined here so that the header needs no miniupnpc types.
struct UPnPMapper::Gateway
{
    UPNPUrls urls {};
    IGDdatas data {};
};

namespace {
// Whether any interface but loopback is up: without one no gateway can answer, and
// discovery need not wait out its delay.
bool hasNetworkInterface()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;   // unknown: try
    bool found = false;
    // The loop stops at the first interface that is up and not loopback.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
    freeifaddrs(list);
    return found;
}
} // namespace

UPnPMapper::UPnPMapper() = default;

UPnPMapper::~UPnPMapper()
{
    if (m_discovered) {
        FreeUPNPUrls(&m_gateway->urls);
        freeUPNPDevlist(m_devices);
    }
}

bool UPnPMapper::discover()
{
    if (m_discovered)
        return true;
    // The interface check applies only without a minissdpd socket; with one set, discovery always
    // runs.
    if (!m_hasMinissdpdSocket && !hasNetworkInterface()) {
        LOG_DEBUG("No upnp devices found");
        return false;
    }
    int error = 0;
    // No multicast interface, any source port, IPv4 only, the library's TTL of 2.
    UPNPDev* devices = upnpDiscover(DiscoveryDelay, nullptr,
                                    m_hasMinissdpdSocket ? m_minissdpdSocket.c_str() : nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) {
        LOG_DEBUG("No upnp devices found");
        return false;
    }
    auto gateway = std::make_unique<Gateway>();
    char lanAddress[64] = {};
    // The library fills the URLs for any positive result, so a result other than 1 frees them
    // along with the list, while 0 filled nothing.
    const int result = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lanAddress, sizeof lanAddress);
    // Only a connected Internet gateway (1) is of use.
    if (result != 1) {
        LOG_DEBUG("No valid upnp devices found");
        freeUPNPDevlist(devices);
        if (result > 0)
            FreeUPNPUrls(&gateway->urls);
        return false;
    }
    // The list and the gateway become the object's only here, which is what the destructor's
    // m_discovered test relies on.
    m_devices = devices;
    m_gateway = std::move(gateway);
    m_lanAddress = lanAddress;
    m_discovered = true;
    LOG_DEBUG("upnp devices found");
    return true;
}

bool UPnPMapper::addPortMapping(uint16_t port, bool tcp, const std::string& description, uint32_t lease)
{
    if (!m_discovered)
        return false;
    const std::string portText = std::to_string(port);
    const std::string leaseText = std::to_string(lease);
    // External and internal port are the same text, a null remote host means any host, and a lease
    // text of "0" asks for no expiry.
    const int result = UPNP_AddPortMapping(m_gateway->urls.controlURL, m_gateway->data.first.servicetype,
                                           portText.c_str(), portText.c_str(), m_lanAddress.c_str(),
                                           description.c_str(), protocolName(tcp), nullptr, leaseText.c_str());
    const bool succeeded = result == UPNPCOMMAND_SUCCESS;
    LOG_INFO("upnp redirection " << protocolName(tcp) << " port " << port << (succeeded ? " succeeded" : " failed"));
    return succeeded;
}

/*
 * Finds the port-checker server. A fixed local name that resolves wins, with LocalPort. Otherwise
 * the external IPv4 address is turned into its host name by reverse DNS, and SRV records
 * "_portchecker._tcp." are queried for that name and then each of its parent domains in turn. The
 * first SRV answer decides, usable or not; a query with no answer moves on to the next suffix. The
 * DNS servers are the configured list or, when it is empty, the system's.
 */
#include "clients/portchecker/PortCheckerResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Log.h"

namespace {
constexpr const char* ServicePrefix = "_portchecker._tcp.";

// The host name of a dotted IPv4 address; empty when it has none.
std::string reverseName(const std::string& ip)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        return {};
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return {};
    return name;
}
} // namespace

uint16_t PortCheckerResolver::resolveLocal(std::string& host) const
{
    // An empty local name skips the local server.
    if (m_localName.empty())
        return 0;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(m_localName.c_str(), nullptr, &hints, &found) != 0 || !found)
        return 0;
    // Only whether the name resolves matters; the addresses are freed unread, and the IPv4 address
    // is looked up later by the caller.
    freeaddrinfo(found);
    host = m_localName;
    return LocalPort;
}

uint16_t PortCheckerResolver::resolveService(const std::string& externalIp, std::string& host) const
{
    if (resolveLocal(host) == LocalPort)
        return LocalPort;
    if (externalIp.empty() || externalIp == "0.0.0.0")
        return 0;
    const std::string name = reverseName(externalIp);
    LOG_TRACE("HOSTSTR: " << name);
    return resolveServiceName(name, host);
}

std::vector<std::string> PortCheckerResolver::serviceQueryNames(const std::string& hostName)
{
    std::vector<std::string> names;
    // A name that could not be found queries nothing ("_portchecker._tcp." alone would
    // ask the root zone).
    if (hostName.empty())
        return names;
    // For "a.b.example": p starts at npos, giving the whole name; find from 0 gives 1, suffix
    // "b.example"; find from 2 gives 3, suffix "example"; find from 4 gives npos and the walk
    // stops. A trailing dot yields an empty suffix, which is skipped.
    std::string::size_type p = std::string::npos;   // -1: the whole name first
    for (;;) {
        const std::string suffix = hostName.substr(p == std::string::npos ? 0 : p + 1);
        if (!suffix.empty())
            names.push_back(ServicePrefix + suffix);
        p = hostName.find('.', p == std::string::npos ? 0 : p + 1);
        if (p == std::string::npos)
            break;
    }
    return names;
}

uint16_t PortCheckerResolver::resolveServiceName(const std::string& hostName, std::string& host) const
{
    const std::vector<std::string> names = serviceQueryNames(hostName);
    if (names.empty())
        return 0;
    const std::vector<dnssrv::NameServer> servers = getDnsServers();
    for (const std::string& name : names) {
        LOG_TRACE("Checking addr: " << name);
        const auto records = dnssrv::querySrv(name, servers, m_queryTimeout);
        // A query with no answer falls through to the next, shorter name.
        if (!records)
            continue;
        // The first answer ends the walk, usable or not.
        if (records->empty() || records->front().target.empty() || records->front().port == 0)
            return 0;
        host = records->front().target;
        return records->front().port;
    }
    return 0;
}

std::vector<dnssrv::NameServer> PortCheckerResolver::getDnsServers() const
{
    LOG_TRACE("PortCheckerResolver::getDnsServers");
    std::vector<dnssrv::NameServer> servers = m_dnsServers.empty() ? dnssrv::systemNameServers() : m_dnsServers;
    LOG_TRACE(servers.size() << " DNS Servers were found on your system...");
    for (const dnssrv::NameServer& server : servers)
        LOG_TRACE(server.address << ":" << server.port);
    return servers;
}

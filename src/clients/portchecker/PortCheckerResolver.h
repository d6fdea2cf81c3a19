#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnssrv/DnsSrv.h"

// Finds the port-checker server: a fixed name of the local network first, else a DNS SRV
// record "_portchecker._tcp." under the domains of the engine's external address. Every
// look-up is synchronous and holds the calling thread, each DNS query for at most the
// time-out per server: PortCheckerLookup runs them off the engine loop.
class PortCheckerResolver
{
public:
    // The name an administrator may give the server on the local network (hosts file
    // or local DNS); its port is 80.
    static constexpr const char* DefaultLocalName = "quarn-portchecker";
    static constexpr uint16_t LocalPort = 80;

    // Port 80 and host = the local name when that name resolves, else 0.
    uint16_t resolveLocal(std::string& host) const;
    // The local server when there is one; else the SRV record under the name of the
    // external IP. 0 when nothing was found.
    uint16_t resolveService(const std::string& externalIp, std::string& host) const;
    // The SRV walk alone: "_portchecker._tcp." under the whole name, then under each
    // shorter suffix; the first query that gets an answer ends the walk.
    uint16_t resolveServiceName(const std::string& hostName, std::string& host) const;
    // The query names of that walk, in order: for "a.b.c" under a.b.c, b.c and c.
    static std::vector<std::string> serviceQueryNames(const std::string& hostName);
    // The servers set for tests, else those of /etc/resolv.conf.
    std::vector<dnssrv::NameServer> getDnsServers() const;

    void setLocalName(const std::string& name) { m_localName = name; }
    void setDnsServers(const std::vector<dnssrv::NameServer>& servers) { m_dnsServers = servers; }
    void setQueryTimeout(int seconds) { m_queryTimeout = seconds; }

private:
    std::string m_localName = DefaultLocalName;
    std::vector<dnssrv::NameServer> m_dnsServers;
    int m_queryTimeout = 1;
};

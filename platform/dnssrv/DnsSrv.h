#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// DNS SRV look-ups with the system resolver. Each call blocks its thread until an answer
// came or every server timed out.
namespace dnssrv {

// An IPv4 name server.
struct NameServer
{
    std::string address;   // dotted IPv4
    uint16_t port = 53;
};

struct SrvRecord
{
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target;   // without the final dot
};

// The IPv4 name servers of /etc/resolv.conf, in file order (the resolver keeps at most
// three).
std::vector<NameServer> systemNameServers();

// The SRV records of `name`, in answer order. None when the query failed: no such name,
// no record of that type, no answer within the time-out, or an answer that does not
// parse. With an empty server list the servers of /etc/resolv.conf are asked; at most
// three servers, each asked once, timeoutSeconds each.
std::optional<std::vector<SrvRecord>> querySrv(const std::string& name, const std::vector<NameServer>& servers,
                                               int timeoutSeconds = 1);

} // namespace dnssrv

#include "dnssrv/DnsSrv.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace dnssrv {
namespace {

// A resolver state of our own: no process-wide resolver state is touched, so the
// engine thread never races another thread's look-ups.
class Resolver
{
public:
    Resolver() { m_ready = res_ninit(&m_state) == 0; }
    ~Resolver()
    {
        if (m_ready)
            res_nclose(&m_state);
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    bool isReady() const { return m_ready; }
    struct __res_state& state() { return m_state; }

private:
    struct __res_state m_state {};
    bool m_ready = false;
};

// Parses the SRV records of an answer; none when any part of it does not parse.
std::optional<std::vector<SrvRecord>> parseAnswer(const unsigned char* answer, int length)
{
    ns_msg message;
    if (ns_initparse(answer, length, &message) < 0)
        return std::nullopt;
    std::vector<SrvRecord> records;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, i, &rr) < 0)
            return std::nullopt;
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in)
            continue;
        // priority, weight and port (16 bits each), then the target name.
        const unsigned char* data = ns_rr_rdata(rr);
        const int dataLength = ns_rr_rdlen(rr);
        if (dataLength < 7)
            return std::nullopt;
        SrvRecord record;
        record.priority = static_cast<uint16_t>(ns_get16(data));
        record.weight = static_cast<uint16_t>(ns_get16(data + 2));
        record.port = static_cast<uint16_t>(ns_get16(data + 4));
        char target[NS_MAXDNAME];
        const int used = dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target);
        if (used < 0 || 6 + used > dataLength)
            return std::nullopt;
        record.target = target;
        if (record.target == ".")
            record.target.clear();
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace

std::vector<NameServer> systemNameServers()
{
    std::vector<NameServer> servers;
    Resolver resolver;
    if (!resolver.isReady())
        return servers;
    const struct __res_state& state = resolver.state();
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
        const sockaddr_in& address = state.nsaddr_list[i];
        if (address.sin_family != AF_INET)
            continue;   // IPv6 servers are kept elsewhere; the lookup uses IPv4 ones
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
            servers.push_back({text, ntohs(address.sin_port)});
    }
    return servers;
}

std::optional<std::vector<SrvRecord>> querySrv(const std::string& name, const std::vector<NameServer>& servers,
                                               int timeoutSeconds)
{
    Resolver resolver;
    if (!resolver.isReady() || name.empty())
        return std::nullopt;
    struct __res_state& state = resolver.state();
    // Bounded: one try per server, the caller's time-out each.
    state.retrans = std::max(1, timeoutSeconds);
    state.retry = 1;
    if (!servers.empty()) {
        int count = 0;
        for (const NameServer& server : servers) {
            if (count == MAXNS)
                break;
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(server.port);
            if (inet_pton(AF_INET, server.address.c_str(), &address.sin_addr) != 1)
                continue;
            state.nsaddr_list[count++] = address;
        }
        if (count == 0)
            return std::nullopt;
        state.nscount = count;
        // The resolver copies the list on its first send; make it copy ours.
        state._u._ext.nscount = 0;
    }
    unsigned char answer[NS_PACKETSZ * 16];
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    if (length <= 0)
        return std::nullopt;
    // A longer answer was cut to the buffer; what does not fit does not parse.
    return parseAnswer(answer, std::min<int>(length, sizeof answer));
}

} // namespace dnssrv

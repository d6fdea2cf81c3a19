// Fuzzes the UDP endpoint as datagrams reach it: each input is one datagram through the
// real socket read, the NMDC parser and the "$SR"/"$PC" handlers; results and probes are
// only counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

#include "clients/udp/UDPConnection.h"
#include "search/SearchResult.h"

namespace
{
class CountingConnection : public UDPConnection
{
public:
    using UDPConnection::UDPConnection;
    size_t results = 0;
    size_t probes = 0;

protected:
    void onSearchResult(const SearchResult& result) override
    {
        // A result from a stranger is only as good as its TTH; read what the API shows.
        (void)result.getTTH().isValid();
        (void)result.getFileName();
        ++results;
    }
    void onProbe(const std::string& token) override
    {
        if (token.empty())
            std::abort();   // an empty token is reported as "empty"
        ++probes;
    }
};

struct Endpoint
{
    Endpoint()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0)
            std::abort();
        sender = ends[0];
        base = event_base_new();
        connection = new CountingConnection(event_new(base, ends[1], EV_READ, nullptr, nullptr));
    }
    int sender = -1;
    event_base* base = nullptr;
    CountingConnection* connection = nullptr;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Endpoint endpoint;
    if (size == 0 || size > static_cast<size_t>(UDPBufferedSocket::MaxDatagram))
        return 0;
    if (send(endpoint.sender, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    endpoint.connection->onRead();
    return 0;
}

#include "clients/portchecker/PortCheckerLookup.h"

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CallbackGuard.h"
#include "Log.h"
#include "Poller.h"

namespace {
// The first IPv4 address of a name (or of a dotted address); empty when it has none.
std::string ipv4Of(const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}
} // namespace

// Shared by the loop and the look-up's thread: the loop forgets `loop` and `done` to
// cancel; the thread posts only while they are set.
struct PortCheckerLookup::State
{
    std::mutex mutex;
    Poller* loop = nullptr;
    Done done;
};

class PortCheckerLookup::Delivery : public Poller::Task
{
public:
    Delivery(std::shared_ptr<State> state, Server server) : m_state(std::move(state)), m_server(std::move(server)) {}
    void run() override
    {
        Done done;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            done = std::move(m_state->done);
            m_state->loop = nullptr;
        }
        if (!done)
            return;   // cancelled after the thread posted
        try {
            done(m_server);
        } catch (...) {
            LOG_ERROR("Exception after the port checker look-up: " << currentExceptionText());
        }
    }

private:
    std::shared_ptr<State> m_state;
    Server m_server;
};

PortCheckerLookup::Server PortCheckerLookup::find(const Request& request)
{
    Server server;
    if (request.externalIp.empty()) {
        server.port = request.resolver.resolveLocal(server.host);
    } else {
        server.port = request.resolver.resolveService(request.externalIp, server.host);
        if (server.port == 0) {
            server.host = request.fallbackHost;
            server.port = request.fallbackPort;
        }
    }
    if (server.port != 0 && !server.host.empty())
        server.address = ipv4Of(server.host);
    return server;
}

void PortCheckerLookup::start(Poller* loop, Request request, Done done)
{
    cancel();
    auto state = std::make_shared<State>();
    state->loop = loop;
    state->done = [this, done = std::move(done)](const Server& server) {
        m_state.reset();
        done(server);
    };
    m_state = state;
    try {
        // Detached: a look-up that waits on a silent DNS server must hold neither the
        // loop nor the engine's shutdown; it ends within its resolvers' time-outs.
        std::thread([state, request = std::move(request)] {
            Server server;
            try {
                server = find(request);
            } catch (...) {
                LOG_ERROR("Exception in the port checker look-up: " << currentExceptionText());
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->loop)
                state->loop->post(new Delivery(state, std::move(server)));
        }).detach();
    } catch (...) {
        // No thread to spare: the check goes on without a server.
        LOG_ERROR("Cannot start the port checker look-up: " << currentExceptionText());
        loop->post(new Delivery(state, Server {}));
    }
}

void PortCheckerLookup::cancel()
{
    if (!m_state)
        return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->loop = nullptr;
    m_state->done = nullptr;
    m_state.reset();
}

/*
 * Turns datagrams on the bound UDP socket into engine events. The DCParser splits each datagram
 * into commands, and the constructor maps "SR" and "PC" to handlers. Results and probes end in the
 * virtual onSearchResult and onProbe, which forward them to the search manager and to the port
 * checker looked up in ClientManager.
 */
#include "clients/udp/UDPConnection.h"

#include "Log.h"
#include "clients/portchecker/PortChecker.h"
#include "netcore/ClientManager.h"
#include "search/SearchManager.h"
#include "search/SearchResult.h"

namespace {
// Stands in for a probe that came without a token, so the port checker still learns
// that the port was reached.
constexpr const char* EmptyToken = "empty";

void forwardSearchResult(const SearchResult& result)
{
    // This function-level static is one throttle shared by every connection and by the static onSR
    // path, so a flood of results is logged only in part.
    static Log::Throttle throttle;
    LOG_THROTTLED(throttle, Log::Level::Trace,
                  "Search result from " << Log::quote(result.getNick()) << ": " << Log::quote(result.getPath()));
    SearchManager::getInstance()->onSearchResult(result);
}
} // namespace

UDPConnection::UDPConnection(event* readEvent) : UDPBufferedSocket(readEvent)
{
    setParser(&m_parser);
    // Goes through the virtual onSearchResult so that tests can capture results; the static onSR
    // has no object and forwards directly.
    setHandler("SR", [this](IParser::ParsedCommandBase* command) {
        onSearchResult(SearchResult::fromSRCommand(*static_cast<DCParser::SRCommand*>(command)));
    });
    setHandler("PC", &UDPConnection::onPortCheck);
}

UDPConnection::~UDPConnection()
{
    LOG_DEBUG("Delete UDP connection. port: " << getLocalAddress().port);
}

void UDPConnection::onSR(IParser::ParsedCommandBase* command)
{
    forwardSearchResult(SearchResult::fromSRCommand(*static_cast<DCParser::SRCommand*>(command)));
}

void UDPConnection::onSearchResult(const SearchResult& result)
{
    forwardSearchResult(result);
}

void UDPConnection::onPortCheck(IParser::ParsedCommandBase* command)
{
    const std::string& token = static_cast<DCParser::PortCheckerCommand*>(command)->token;
    if (!token.empty()) {
        onProbe(token);
        return;
    }
    // The bytes the parser consumed are logged as they came, and the probe still counts as a
    // reached port.
    LOG_ERROR("PortChecker error httpResponse: " << Log::quote(command->data, command->consumed));
    onProbe(EmptyToken);
}

void UDPConnection::onProbe(const std::string& token)
{
    // A datagram from anyone must not be able to stop the engine: no assertion here.
    ClientBase* checker = ClientManager::getInstance()->getClient("PortChecker");
    if (!checker) {
        LOG_DEBUG("UDP probe " << token << " without a port checker");
        return;
    }
    // The static_cast relies on the client registered as "PortChecker" being a PortChecker.
    static_cast<PortChecker*>(checker)->onUdpProbe(token);
}

#pragma once

#include <string>

#include "UDPBufferedSocket.h"
#include "clients/dc/DCParser.h"

class SearchResult;

// The bound UDP socket as an NMDC endpoint: every datagram is cut into commands by its
// own DCParser. "$SR" becomes a search result for the search manager, "$PC" a returned
// probe for the port checker; every other command is ignored.
class UDPConnection : public UDPBufferedSocket
{
public:
    explicit UDPConnection(event* readEvent);
    ~UDPConnection() override;

    // Datagrams have no read time-out.
    void onTimeout() override {}

    // A parsed "$SR", by UDP or relayed by the hub: the hub connection registers this
    // same operation in its table.
    static void onSR(IParser::ParsedCommandBase* command);
    // "$PC <token>", the port checker's UDP probe.
    void onPortCheck(IParser::ParsedCommandBase* command);

protected:
    // Where this endpoint's results and probes go (the search manager and the port
    // checker); tests record them instead.
    virtual void onSearchResult(const SearchResult& result);
    virtual void onProbe(const std::string& token);

private:
    DCParser m_parser;
};

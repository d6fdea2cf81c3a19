#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "CHash.h"
#include "clients/http/HTTPParser.h"
#include "clients/http/HTTPRequest.h"
#include "uploads/UploadConnection.h"

struct bufferevent;
class HTTPClient;

// One connection to the local API. Every request is checked for the access token, routed
// by its path and answered strictly in arrival order; a handler runs when its request
// arrives, only its answer waits behind the earlier ones. A /play stream is a slot-free
// upload on the connection itself. Engine loop only.
class HTTPConnection : public UploadConnection
{
public:
    using Command = HTTPParser::HTTPCommand;
    using Route = void (HTTPConnection::*)(Command*, HTTPRequest*);

    HTTPConnection(bufferevent* bev, const HTTPClient& client);
    ~HTTPConnection() override;

    // The output drained: finishes the current answer, starts the next.
    uint64_t onWrite() override;
    void onTimeout() override;

    // The "http" command: queues an answer and decides it.
    void dispatch(Command* command);
    // Writes head and body of the request's answer in one piece.
    void writeResponseHead(HTTPRequest* request);

    // Bad request (400), missing or wrong token (403), or Undefined: go on to the route.
    static HTTPStatusCode::Code checkAccess(const Command& command, const std::string& token);
    // "/" and the path segments joined by "/": the key of the route table.
    static std::string routeKey(const std::map<int32_t, std::string>& path);
    // The head of an answer, byte for byte.
    static std::string responseHead(const HTTPRequest& request);

    // The last request dispatched here was an authorised "/exit".
    bool isExitRequested() const { return m_exitRequested; }
    uint64_t getAnsweredCount() const { return m_answered; }
    const std::map<int32_t, std::string>& getLastPath() const { return m_lastPath; }

private:
    void addRoutes();
    void finishCurrent();
    void logAccess(const HTTPRequest& request) const;
    static void setXml(HTTPRequest* request, const std::string& xml);

    // Routes. Each sets the status and the body, or leaves the status for a stream.
    // "Version": the engine version text.
    void onVersion(Command* command, HTTPRequest* request);
    // Empty answer; the engine loop stops once it is sent or the connection closes.
    void onExit(Command* command, HTTPRequest* request);
    // The data folder's crossdomain.xml as "text/xml"; 404 without it.
    void onCrossDomain(Command* command, HTTPRequest* request);

    const HTTPClient& m_client;
    HTTPParser m_parser;
    std::map<int32_t, std::string> m_lastPath;
    std::unique_ptr<HTTPRequest> m_current;
    std::deque<std::unique_ptr<HTTPRequest>> m_waiting;
    uint64_t m_answered = 0;
    CHash<Route> m_routes;
    bool m_exitRequested = false;
    // The answer to an authorised "/exit": the loop stops once it is sent.
    const HTTPRequest* m_exitAnswer = nullptr;
};

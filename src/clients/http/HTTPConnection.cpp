#include "clients/http/HTTPConnection.h"

#include <exception>
#include <limits>

#include "CallbackGuard.h"
#include "Conversions.h"
#include "DataPaths.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "Path.h"
#include "Poller.h"
#include "SimpleXML.h"
#include "Tamsken.h"
#include "clients/http/HTTPClient.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientBase.h"

HTTPConnection::HTTPConnection(bufferevent* bev, const HTTPClient& client)
    : UploadConnection(bev), m_client(client)
{
    setParser(&m_parser);
    setHandler("http", &HTTPConnection::dispatch);
    setRestPriority(Poller::PriorityControl);
}

HTTPConnection::~HTTPConnection()
{
    if (m_current && m_current->status.isSet())
        logAccess(*m_current);
}

const CHash<HTTPConnection::Route>& HTTPConnection::routes()
{
    // Built once, on first use; every connection reads it.
    struct Table
    {
        Table() { addRoutes(routes); }
        CHash<Route> routes;
    };
    static const Table table;
    return table.routes;
}

void HTTPConnection::addRoutes(CHash<Route>& table)
{
    // In the order of the API's route table.
    table.insert("/", &HTTPConnection::onStatus);
    table.insert("/status", &HTTPConnection::onStatus);
    table.insert("/version", &HTTPConnection::onVersion);
    table.insert("/downloads", &HTTPConnection::onDownloadsList);
    table.insert("/downloads/list", &HTTPConnection::onDownloadsList);
    table.insert("/downloads/add", &HTTPConnection::onDownloadsAdd);
    table.insert("/downloads/del", &HTTPConnection::onDownloadsDel);
    table.insert("/downloads/pause", &HTTPConnection::onDownloadsPause);
    table.insert("/downloads/continue", &HTTPConnection::onDownloadsContinue);
    table.insert("/downloads/completed", &HTTPConnection::onCompletedList);
    table.insert("/downloads/completed/list", &HTTPConnection::onCompletedList);
    table.insert("/downloads/completed/del", &HTTPConnection::onCompletedDel);
    table.insert("/uploads", &HTTPConnection::onUploadsList);
    table.insert("/uploads/list", &HTTPConnection::onUploadsList);
    table.insert("/uploads/enable", &HTTPConnection::onUploadsEnable);
    table.insert("/uploads/disable", &HTTPConnection::onUploadsDisable);
    table.insert("/search/add", &HTTPConnection::onSearchAdd);
    table.insert("/search/get", &HTTPConnection::onSearchGet);
    table.insert("/search/del", &HTTPConnection::onSearchDel);
    table.insert("/filesystem", &HTTPConnection::onFilesystem);
    table.insert("/share", &HTTPConnection::onShareList);
    table.insert("/share/list", &HTTPConnection::onShareList);
    table.insert("/share/add", &HTTPConnection::onShareAdd);
    table.insert("/share/del", &HTTPConnection::onShareDel);
    table.insert("/settings", &HTTPConnection::onSettingsList);
    table.insert("/settings/list", &HTTPConnection::onSettingsList);
    table.insert("/settings/set", &HTTPConnection::onSettingsSet);
    table.insert("/settings/get", &HTTPConnection::onSettingsGet);
    table.insert("/play", &HTTPConnection::onPlay);
    table.insert("/exit", &HTTPConnection::onExit);
    table.insert("/crossdomain.xml", &HTTPConnection::onCrossDomain);
}

HTTPStatusCode::Code HTTPConnection::checkAccess(const Command& command, const std::string& token)
{
    if (command.badRequest)
        return HTTPStatusCode::BadRequest;
    // The one open route: browser plug-ins fetch the policy file without the token.
    if (command.url == "/crossdomain.xml")
        return HTTPStatusCode::Undefined;
    const auto given = command.query.find("auth_token");
    if (token.empty() || given == command.query.end() || given->second != token)
        return HTTPStatusCode::Forbidden;
    return HTTPStatusCode::Undefined;
}

std::string HTTPConnection::routeKey(const std::map<int32_t, std::string>& path)
{
    if (path.empty())
        return "/";
    std::string key;
    for (const auto& segment : path)
        key += "/" + segment.second;
    return key;
}

void HTTPConnection::dispatch(Command* command)
{
    // A closing connection answers nothing more, whatever else the peer sent with it.
    if (isClosed())
        return;
    if (m_waiting.size() >= MaxWaitingRequests) {
        LOG_WARN("HTTP client " << getRemoteAddress().toString(true) << " has " << m_waiting.size()
                                << " unanswered requests queued; closing");
        close("Too many pipelined requests");
        return;
    }
    m_lastPath = command->path;
    m_exitRequested = false;
    auto owned = std::make_unique<HTTPRequest>(*command, getPoller()->now());
    HTTPRequest* request = owned.get();
    if (!m_current)
        m_current = std::move(owned);
    else
        m_waiting.push_back(std::move(owned));

    const HTTPStatusCode::Code refused = checkAccess(*command, m_client.getAuthToken());
    if (command->oversized) {
        LOG_WARN("HTTP request from " << getRemoteAddress().toString(true) << " exceeds the size limits; closing");
        request->keepAlive = false;
        disableRead();
    }
    if (refused != HTTPStatusCode::Undefined) {
        if (refused == HTTPStatusCode::Forbidden)
            LOG_DEBUG("HTTP request without a valid token from " << getRemoteAddress().toString(true) << " for "
                                                                 << request->pathText());
        request->status.set(refused);
    } else {
        const auto route = routes().find(routeKey(command->path).c_str());
        if (route == routes().end())
            request->status.set(HTTPStatusCode::NotFound);
        else
            runRoute(route->second, command, request);
    }
    enableWrite();
}

void HTTPConnection::runRoute(Route route, Command* command, HTTPRequest* request)
{
    runGuarded(request, [this, route, command, request] { (this->*route)(command, request); });
}

void HTTPConnection::runGuarded(HTTPRequest* request, const std::function<void()>& step)
{
    // No exception from a route may reach the loop: it becomes a 500.
    try {
        step();
    } catch (...) {
        LOG_ERROR("Exception in HTTP route " << request->pathText() << ": " << currentExceptionText());
        request->body.clear();
        request->contentLength = 0;
        request->status.set(HTTPStatusCode::InternalServerError);
    }
}

bool HTTPConnection::shouldHoldInput() const
{
    return m_putOffRequest != nullptr || UploadConnection::shouldHoldInput();
}

void HTTPConnection::afterSameNameCheck(HTTPRequest* request, const TTHValue& tth, const std::string& name,
                                        uint64_t size, std::function<void()> rest)
{
    Path file;
    DownloadManager* downloads = DownloadManager::getInstance();
    if (!downloads->findSameNamedFile(name, size, file)) {
        rest();
        return;
    }
    m_putOffRequest = request;
    const std::weak_ptr<bool> alive = m_alive;
    downloads->checkSameNamedFile(getPoller(), tth, file, [this, alive, rest = std::move(rest)] {
        if (alive.lock())
            resumePutOff(rest);
    });
}

void HTTPConnection::resumePutOff(const std::function<void()>& rest)
{
    HTTPRequest* request = m_putOffRequest;
    m_putOffRequest = nullptr;
    if (isClosed() || isReleased() || !getClient())
        return;
    ClientBase::CallbackScope scope(getClient());
    runGuarded(request, rest);
    enableWrite();
    // The requests that came behind it.
    resumeInput();
}

std::string HTTPConnection::responseHead(const HTTPRequest& request)
{
    std::string head = "HTTP/1.1 ";
    head += request.status.text();
    head += "\r\nAccess-Control-Allow-Origin: *\r\n";
    if (request.contentLength != 0)
        head += "Content-Type: " + request.contentType + "\r\n";
    head += "Accept-Ranges: bytes\r\n";
    if (request.status.get() == HTTPStatusCode::PartialContent && request.contentLength != 0)
        head += "Content-Range: bytes " + toString(request.rangeStart) + "-" + toString(request.rangeEnd) + "/"
                + toString(request.total) + "\r\n";
    head += "Content-Length: " + toString(request.contentLength) + "\r\n";
    head += request.keepAlive ? "Connection: Keep-Alive" : "Connection: Close";
    head += "\r\nrealTimeInfo.dlna.org: DLNA.ORG_TLAG=*"
            "\r\ntransferMode.dlna.org: Streaming"
            "\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
            "\r\n\r\n";
    return head;
}

void HTTPConnection::writeResponseHead(HTTPRequest* request)
{
    ASSERT(request->status.isSet());
    ASSERT(request->body.empty() || request->body.size() == request->contentLength);
    // A change of the download lists is stored (in the file system, so a killed program
    // keeps it; on the disk itself by the next upkeep tick) before the client hears a 200
    // for it; one that could not be stored is kept and tried again, and its answer says
    // so (202). Changes made together share one save. Meanwhile the loop serves everyone
    // else, and reads of the lists never wait. Not /play: a stream's answer reports the
    // file, not the queue it may have changed, and a player must not wait for a slow disk.
    if (request->storesPending > 0)
        return;
    DownloadManager* downloads = DownloadManager::peekInstance();
    if (downloads && request->changesLists && !request->listsChecked && !downloads->areListsStored()) {
        request->listsChecked = true;
        holdUntilStored(request, [downloads](StoreDone done) { downloads->whenListsStored(std::move(done)); });
        return;
    }
    std::string bytes = responseHead(*request);
    request->headLength = static_cast<uint32_t>(bytes.size());
    if (!request->headOnly)
        bytes += request->body;
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        send(bytes.data(), static_cast<int>(bytes.size())) < 0) {
        LOG_WARN("HTTP answer to " << getRemoteAddress().toString(true) << " could not be queued; closing");
        close("Write failed");
        return;
    }
    request->sent += bytes.size();
}

uint64_t HTTPConnection::onWrite()
{
    if (!m_current || isClosed())
        return 0;
    HTTPRequest& request = *m_current;
    if (&request == m_putOffRequest)
        return 0;
    if (!request.status.isSet()) {
        // A /play stream: its head waits until data can come.
        if (!isStreamReady())
            return 0;
        prepareStream(&request, *getUpload());
    }
    if (request.sent == 0) {
        writeResponseHead(&request);
        return request.sent;
    }
    const uint64_t whole = request.headLength + (request.headOnly ? 0 : request.contentLength);
    if (request.sent >= whole) {
        finishCurrent();
        return 0;
    }
    // A stream: its body is the upload's data, block by block as the output drains.
    const uint64_t sent = getUpload() ? sendUploadData() : 0;
    request.sent += sent;
    return sent;
}

void HTTPConnection::finishCurrent()
{
    ++m_answered;
    logAccess(*m_current);
    const bool keepAlive = m_current->keepAlive;
    const bool exitAnswered = m_current.get() == m_exitAnswer;
    m_exitAnswer = nullptr;
    m_current.reset();
    if (!keepAlive)
        close("Http connection close");
    if (exitAnswered) {
        getPoller()->stop();
        return;
    }
    if (!keepAlive || m_waiting.empty())
        return;
    m_current = std::move(m_waiting.front());
    m_waiting.pop_front();
    if (m_current->status.isSet())
        writeResponseHead(m_current.get());
    else
        enableWrite();   // a waiting stream: onWrite decides when its head goes out
}

bool HTTPConnection::mayStallOutput() const
{
    // A stream whose head has gone: its body is under way.
    return m_current && m_current->total > 0 && m_current->contentLength > 0 && !m_current->headOnly &&
           m_current->headLength > 0;
}

void HTTPConnection::onTimeout()
{
    // Armed by /play for a new download: no source within the search time-out is a 404.
    if (!m_current || m_current->status.isSet() || !getUpload() || isStreamReady())
        return;
    m_current->status.set(HTTPStatusCode::NotFound);
    enableWrite();
}

void HTTPConnection::logAccess(const HTTPRequest& request) const
{
    const timeval now = getPoller() ? getPoller()->now() : Poller::getTime();
    timeval spent {};
    timersub(&now, &request.time, &spent);
    char elapsed[48];
    snprintf(elapsed, sizeof elapsed, "%ld.%06ld", static_cast<long>(spent.tv_sec), static_cast<long>(spent.tv_usec));
    // The path only: the query holds the token.
    LOG_DEBUG(request.status.shortText() << " " << elapsed << " " << request.headLength + request.contentLength << " "
                                         << request.contentLength << " " << request.sent << " " << m_answered << " "
                                         << getRemoteAddress().toString(true) << " " << request.pathText());
}

void HTTPConnection::setXml(HTTPRequest* request, const std::string& xml)
{
    request->status.set(HTTPStatusCode::OK);
    request->contentType = "application/xml";
    request->body = xmlHeader + xml;
    request->contentLength = request->body.size();
}

void HTTPConnection::holdUntilStored(HTTPRequest* request, const std::function<void(StoreDone)>& store)
{
    ++request->storesPending;
    const std::weak_ptr<bool> alive = m_alive;
    store([this, alive, request](bool stored) {
        // The request lives as long as its connection: its answer has not gone out.
        if (!alive.lock())
            return;
        --request->storesPending;
        if (!stored)
            setSavedLater(request);
        if (!isClosed() && !isReleased())
            enableWrite();
    });
}

namespace
{
// An answer whose document is one element with its text.
void setOneElement(HTTPRequest* request, HTTPStatusCode::Code code, const char* element, const char* text)
{
    request->status.set(code);
    request->contentType = "application/xml";
    SimpleXML xml;
    xml.addTag(element, text);
    request->body = xmlHeader + xml.toXML(SimpleXML::ForApi);
    request->contentLength = request->body.size();
}
}   // namespace

void HTTPConnection::setSavedLater(HTTPRequest* request)
{
    LOG_WARN("HTTP " << request->pathText() << ": what it changed is kept but not stored yet");
    setOneElement(request, HTTPStatusCode::Accepted, "Saved", "later");
}

void HTTPConnection::setXmlDocument(HTTPRequest* request, const std::string& document)
{
    request->status.set(HTTPStatusCode::OK);
    request->contentType = "application/xml";
    request->body = document;
    request->contentLength = request->body.size();
}

// "/version": "Version" with the engine version text.
void HTTPConnection::onVersion(Command*, HTTPRequest* request)
{
    SimpleXML xml;
    xml.addTag("Version", Tamsken::Version);
    setXml(request, xml.toXML(SimpleXML::ForApi));
}

// "/exit": no body, "Connection: Close"; the engine loop stops once it is sent.
void HTTPConnection::onExit(Command*, HTTPRequest* request)
{
    LOG_INFO("Exit requested through the HTTP API");
    m_exitRequested = true;
    m_exitAnswer = request;
    request->keepAlive = false;
    request->status.set(HTTPStatusCode::OK);
}

// "/crossdomain.xml" (no token): the data folder's file as "text/xml"; 404 without it.
void HTTPConnection::onCrossDomain(Command*, HTTPRequest* request)
{
    try {
        File file(dataPath + "crossdomain.xml", File::Read, File::Open, File::RegularOnly);
        request->body = file.readAll();
    } catch (const FileException& e) {
        LOG_DEBUG("No crossdomain.xml: " << e.getError());
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    request->status.set(HTTPStatusCode::OK);
    request->contentType = "text/xml";
    request->contentLength = request->body.size();
}

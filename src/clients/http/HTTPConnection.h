#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CHash.h"
#include "clients/http/HTTPParser.h"
#include "clients/http/HTTPRequest.h"
#include "uploads/UploadConnection.h"

struct bufferevent;
class DownloadInfo;
class HTTPClient;
class Path;
class TTHValue;
class Upload;
class _VirtualFileHandle;

// One connection to the local API. Every request is checked for the access token, routed
// by its path and answered strictly in arrival order; a handler runs when its request
// arrives, only its answer waits behind the earlier ones. A /play stream is a slot-free
// upload on the connection itself. Engine loop only.
class HTTPConnection : public UploadConnection
{
public:
    using Command = HTTPParser::HTTPCommand;
    using Route = void (HTTPConnection::*)(Command*, HTTPRequest*);

    // Answers a connection may have waiting behind the current one; a client that sends
    // more without reading is closed.
    static constexpr size_t MaxWaitingRequests = 32;

    HTTPConnection(bufferevent* bev, const HTTPClient& client);
    ~HTTPConnection() override;

    // The output drained: finishes the current answer, starts the next.
    uint64_t onWrite() override;
    void onTimeout() override;
    // An answer is still to be made or sent (a stream may wait long for its source).
    bool isWaitingForUs() const override { return m_current != nullptr; }
    // A player paused on its /play stream reads nothing for as long as the user likes; on
    // loopback a player that is gone closes its connection.
    bool mayStallOutput() const override;
    // A request whose route waits for work off the loop keeps the requests behind it
    // unread, so that they see what it did.
    bool shouldHoldInput() const override;

    // The "http" command: queues an answer and decides it.
    void dispatch(Command* command);
    // Writes head and body of the request's answer in one piece; nothing yet while a list
    // change waits for its save.
    void writeResponseHead(HTTPRequest* request);

    // Bad request (400), missing or wrong token (403), or Undefined: go on to the route.
    static HTTPStatusCode::Code checkAccess(const Command& command, const std::string& token);
    // "/" and the path segments joined by "/": the key of the route table.
    static std::string routeKey(const std::map<int32_t, std::string>& path);
    // The head of an answer, byte for byte.
    static std::string responseHead(const HTTPRequest& request);

    // A magnet's TTH ("xt" = "urn:tree:tiger:" + 39 Base32 characters), name ("dn", a plain
    // file name) and size ("xl", 0 or more). False when any of them is missing or wrong.
    static bool parseMagnet(const Command& command, TTHValue& tth, std::string& name, int64_t& size);
    // "xt" alone; false when absent or not a TTH.
    static bool parseTTH(const Command& command, TTHValue& tth);
    // The query value, or none when the key is absent.
    static const std::string* findParam(const Command& command, const char* key);
    // The query value; empty when the key is absent.
    static std::string param(const Command& command, const char* key);
    // The folder browser's words for Windows attribute bits: "hidden archive".
    static std::string attributeWords(uint32_t attributes);
    // The "Location" document of a folder listing.
    static std::string locationXml(const Path& folder, const std::vector<Path>& entries);
    // The "Settings" document: every exposed setting, or the one named.
    static std::string settingsXml(const std::string& only = std::string());
    // One of the ten setting names the API exposes.
    static bool isApiSetting(const std::string& name);

    // Status 200 or 206 and the range of a stream that can start; writes nothing.
    static void prepareStream(HTTPRequest* request, const Upload& upload);

    // The last request dispatched here was an authorised "/exit".
    bool isExitRequested() const { return m_exitRequested; }
    uint64_t getAnsweredCount() const { return m_answered; }
    const std::map<int32_t, std::string>& getLastPath() const { return m_lastPath; }

private:
    // The route table, by routeKey().
    static const CHash<Route>& routes();
    static void addRoutes(CHash<Route>& table);
    // Runs the request's route; an exception becomes a 500.
    void runRoute(Route route, Command* command, HTTPRequest* request);
    // Runs one step of a route; an exception becomes a 500.
    void runGuarded(HTTPRequest* request, const std::function<void()>& step);
    // Runs `rest` of a route at once, or, when a file of the download folder has the new
    // download's name and size, once that file is hashed off the loop: meanwhile the
    // answer and the requests behind it on the connection wait. A connection gone by then
    // drops it.
    void afterSameNameCheck(HTTPRequest* request, const TTHValue& tth, const std::string& name, uint64_t size,
                            std::function<void()> rest);
    void resumePutOff(const std::function<void()>& rest);
    void finishCurrent();
    void logAccess(const HTTPRequest& request) const;
    static void setXml(HTTPRequest* request, const std::string& xml);
    static void setXmlDocument(HTTPRequest* request, const std::string& document);
    // 202 with "Saved" = "later": what the request changed is kept, but its save failed;
    // the lists' upkeep (or the share's tick) tries again until the disk takes it.
    static void setSavedLater(HTTPRequest* request);
    // The request's answer waits until `store` calls back: stored, or kept and saved later.
    using StoreDone = std::function<void(bool stored)>;
    void holdUntilStored(HTTPRequest* request, const std::function<void(StoreDone)>& store);
    // A waiting stream may write its head: its file is complete (or has a source).
    bool isStreamReady() const;
    // 200 when the setting could be saved, 500 otherwise.
    static void saveSettings(HTTPRequest* request);
    void setListenPort(HTTPRequest* request, const std::string& name, int32_t port);

    // Routes. Each sets the status and the body, or leaves the status for a stream.
    // Status and download routes (HTTPConnectionDownloads.cpp).
    void onStatus(Command* command, HTTPRequest* request);
    void onDownloadsList(Command* command, HTTPRequest* request);
    void onDownloadsAdd(Command* command, HTTPRequest* request);
    // The add itself, once a same-named file is known not to be the download.
    void addNewDownload(HTTPRequest* request, const TTHValue& tth, const std::string& name, uint64_t size);
    void onDownloadsDel(Command* command, HTTPRequest* request);
    void onDownloadsPause(Command* command, HTTPRequest* request);
    void onDownloadsContinue(Command* command, HTTPRequest* request);
    void onCompletedList(Command* command, HTTPRequest* request);
    void onCompletedDel(Command* command, HTTPRequest* request);
    // The entry's file (its folder and name) is still on disk.
    static bool completedFileExists(const DownloadInfo& info);
    static void sendDownloadAddEvent(const TTHValue& tth);
    // Control routes (HTTPConnectionControl.cpp).
    void onUploadsList(Command* command, HTTPRequest* request);
    void onUploadsEnable(Command* command, HTTPRequest* request);
    void onUploadsDisable(Command* command, HTTPRequest* request);
    void onSearchAdd(Command* command, HTTPRequest* request);
    void onSearchGet(Command* command, HTTPRequest* request);
    void onSearchDel(Command* command, HTTPRequest* request);
    // Folder, share and settings routes (HTTPConnectionShare.cpp).
    void onFilesystem(Command* command, HTTPRequest* request);
    void onShareList(Command* command, HTTPRequest* request);
    void onShareAdd(Command* command, HTTPRequest* request);
    void onShareDel(Command* command, HTTPRequest* request);
    void onSettingsList(Command* command, HTTPRequest* request);
    void onSettingsSet(Command* command, HTTPRequest* request);
    void onSettingsGet(Command* command, HTTPRequest* request);
    // The stream (HTTPConnectionPlay.cpp).
    void onPlay(Command* command, HTTPRequest* request);
    // The stream itself, once a same-named file is known not to be the download.
    void startStream(const Command& command, HTTPRequest* request, const TTHValue& tth, const std::string& name,
                     uint64_t size, bool memoryOnly);
    // A read handle on the TTH's file: shared, queued (raised to the highest priority),
    // completed, or a new download of the highest priority; none when there is none.
    _VirtualFileHandle* openStreamSource(const TTHValue& tth, uint64_t size, const std::string& name,
                                         bool memoryOnly, bool& newDownload);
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
    bool m_exitRequested = false;
    // The answer to an authorised "/exit": the loop stops once it is sent.
    const HTTPRequest* m_exitAnswer = nullptr;
    // A request whose route waits for work off the loop (the rest of the route runs when
    // it is done). The work's callback holds only a weak reference to m_alive: a
    // connection gone by then drops the answer.
    HTTPRequest* m_putOffRequest = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The status and download routes of HTTPConnection.

#include "clients/http/HTTPConnection.h"

#include "Conversions.h"
#include "File.h"
#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "TimeVal.h"
#include "Tracker.h"
#include "clients/hub/HubClient.h"
#include "downloads/Download.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientManager.h"
#include "uploads/UploadManager.h"

namespace
{
const char* modeName(int32_t mode)
{
    if (mode == HubClient::Passive)
        return "passive";
    if (mode == HubClient::Active)
        return "active";
    return "undefined";
}

// "all" pauses or resumes the whole queue; anything else must be a TTH.
bool isAll(const HTTPConnection::Command& command)
{
    const std::string* xt = HTTPConnection::findParam(command, "xt");
    return xt && *xt == "all";
}

// A 500 answer whose "Error" element says why.
void setErrorAnswer(HTTPRequest* request, const std::string& text)
{
    request->status.set(HTTPStatusCode::InternalServerError);
    request->contentType = "application/xml";
    SimpleXML xml;
    xml.addTag("Error", text);
    request->body = xmlHeader + xml.toXML(SimpleXML::ForApi);
    request->contentLength = request->body.size();
}

// The "xt" TTH; a 400 answer when there is none.
bool requireTTH(const HTTPConnection::Command& command, HTTPRequest* request, TTHValue& tth)
{
    if (HTTPConnection::parseTTH(command, tth))
        return true;
    request->status.set(HTTPStatusCode::BadRequest);
    return false;
}
} // namespace

bool HTTPConnection::completedFileExists(const DownloadInfo& info)
{
    Path path = info.getFolder();
    path.appendFile(info.getName());
    return File::exists(path.getNativePath());
}

void HTTPConnection::sendDownloadAddEvent(const TTHValue& tth)
{
    Tracker::getInstance()->sendEvent("p2p/download/add", {{"urn", tth.toBase32()}});
}

// "/", "/status": "Status" with HubConnection ("connected"/"disconnected"), HubMode
// ("passive"/"active"/"undefined"), Nick, ShareSize, Uploads ("enabled"/"disabled"),
// DownloadDir, DownloadSpeed, UploadSpeed (bytes per second) and Uptime (seconds).
void HTTPConnection::onStatus(Command*, HTTPRequest* request)
{
    auto* hub = static_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    UploadManager* uploads = UploadManager::getInstance();
    const timeval uptime = timevalSubtract(getPoller()->now(), getPoller()->getStartTime());
    SimpleXML xml;
    xml.addTag("Status");
    xml.stepIn();
    xml.addTag("HubConnection", hub->isConnected() ? "connected" : "disconnected");
    xml.addTag("HubMode", modeName(hub->getMode()));
    xml.addTag("Nick", hub->getNick());
    xml.addTag("ShareSize", toString(static_cast<uint64_t>(hub->getShareSize())));
    xml.addTag("Uploads", uploads->isEnabled() ? "enabled" : "disabled");
    xml.addTag("DownloadDir", Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory));
    xml.addTag("DownloadSpeed", toString(DownloadManager::getInstance()->getDownloadSpeed()));
    xml.addTag("UploadSpeed", toString(uploads->getUploadSpeed()));
    xml.addTag("Uptime", toString(static_cast<int64_t>(uptime.tv_sec)));
    xml.stepOut();
    setXml(request, xml.toXML(SimpleXML::ForApi));
}

// "/downloads", "/downloads/list": the queue document of the download manager. Reads
// never wait for a save: on a full disk the page still shows the queue.
void HTTPConnection::onDownloadsList(Command*, HTTPRequest* request)
{
    setXmlDocument(request, DownloadManager::getInstance()->getDownloadsXml());
}

// "/downloads/add?xt=&dn=&xl=": no body. 400 for a bad magnet or a size of 0; 409 when
// the TTH is queued already or no download could be made; 200 also when the file is
// there already; 500 with <Error>text</Error> when its data file cannot be made (out of
// descriptors, a folder that may not be written): nothing was queued. Like every change
// of the lists, answered once stored: 202 with "Saved" when the save failed and the
// change is kept until a retry stores it.
void HTTPConnection::onDownloadsAdd(Command* command, HTTPRequest* request)
{
    TTHValue tth;
    std::string name;
    int64_t size = 0;
    if (!parseMagnet(*command, tth, name, size) || size == 0) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    DownloadManager* downloads = DownloadManager::getInstance();
    if (downloads->findDownload(tth)) {
        request->status.set(HTTPStatusCode::Conflict);
        return;
    }
    if (const DownloadInfo* done = downloads->findCompletedDownload(tth)) {
        if (completedFileExists(*done)) {
            request->status.set(HTTPStatusCode::OK);
            return;
        }
        downloads->removeCompletedDownload(tth);
        request->changesLists = true;
    }
    const auto bytes = static_cast<uint64_t>(size);
    afterSameNameCheck(request, tth, name, bytes, [this, request, tth, name, bytes] {
        addNewDownload(request, tth, name, bytes);
    });
}

void HTTPConnection::addNewDownload(HTTPRequest* request, const TTHValue& tth, const std::string& name, uint64_t size)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    // Another request may have queued it while the same-named file was hashed.
    if (downloads->findDownload(tth)) {
        request->status.set(HTTPStatusCode::Conflict);
        return;
    }
    std::string fileError;
    if (downloads->addDownload(tth, size, name, Download::Normal, &fileError)) {
        sendDownloadAddEvent(tth);
        request->status.set(HTTPStatusCode::OK);
        request->changesLists = true;
        return;
    }
    if (!fileError.empty()) {
        setErrorAnswer(request, "The data file cannot be made: " + fileError);
        return;
    }
    // The manager found the file complete on disk and listed it.
    const bool listed = downloads->findCompletedDownload(tth) != nullptr;
    request->status.set(listed ? HTTPStatusCode::OK : HTTPStatusCode::Conflict);
    request->changesLists = request->changesLists || listed;
}

// "/downloads/del?xt=": no body; 400 for a bad TTH, 404 when it is not queued.
void HTTPConnection::onDownloadsDel(Command* command, HTTPRequest* request)
{
    TTHValue tth;
    if (!requireTTH(*command, request, tth))
        return;
    DownloadManager* downloads = DownloadManager::getInstance();
    const bool queued = downloads->findDownload(tth) != nullptr;
    if (queued)
        downloads->deleteDownload(tth);
    request->status.set(queued ? HTTPStatusCode::OK : HTTPStatusCode::NotFound);
    request->changesLists = queued;
}

// "/downloads/pause?xt=<TTH>|all": no body; 400 for a bad TTH, 404 when it is not
// queued, 403 for a download of the highest priority (a stream's).
void HTTPConnection::onDownloadsPause(Command* command, HTTPRequest* request)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    if (isAll(*command)) {
        downloads->pauseAll();
        request->status.set(HTTPStatusCode::OK);
        request->changesLists = true;
        return;
    }
    TTHValue tth;
    if (!requireTTH(*command, request, tth))
        return;
    if (!downloads->findDownload(tth)) {
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    request->changesLists = downloads->pauseDownload(tth);
    request->status.set(request->changesLists ? HTTPStatusCode::OK : HTTPStatusCode::Forbidden);
}

// "/downloads/continue?xt=<TTH>|all": no body; 400 for a bad TTH, 404 when it is not
// queued.
void HTTPConnection::onDownloadsContinue(Command* command, HTTPRequest* request)
{
    DownloadManager* downloads = DownloadManager::getInstance();
    if (isAll(*command)) {
        downloads->resumeAll();
        request->status.set(HTTPStatusCode::OK);
        request->changesLists = true;
        return;
    }
    TTHValue tth;
    if (!requireTTH(*command, request, tth))
        return;
    request->changesLists = downloads->resumeDownload(tth);
    request->status.set(request->changesLists ? HTTPStatusCode::OK : HTTPStatusCode::NotFound);
}

// "/downloads/completed", "/downloads/completed/list": the completed list's document.
void HTTPConnection::onCompletedList(Command*, HTTPRequest* request)
{
    setXmlDocument(request, DownloadManager::getInstance()->getCompletedDownloadsXml());
}

// "/downloads/completed/del?xt=": no body; the file on disk stays. 400 for a bad TTH,
// 404 when it is not listed.
void HTTPConnection::onCompletedDel(Command* command, HTTPRequest* request)
{
    TTHValue tth;
    if (!requireTTH(*command, request, tth))
        return;
    DownloadManager* downloads = DownloadManager::getInstance();
    const bool listed = downloads->findCompletedDownload(tth) != nullptr;
    if (listed)
        downloads->removeCompletedDownload(tth);
    request->status.set(listed ? HTTPStatusCode::OK : HTTPStatusCode::NotFound);
    request->changesLists = listed;
}

// The upload and search routes of HTTPConnection, and the parameter helpers of all routes.

#include "clients/http/HTTPConnection.h"

#include "Conversions.h"
#include "Log.h"
#include "Path.h"
#include "Text.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "search/Search.h"
#include "search/SearchManager.h"
#include "uploads/UploadManager.h"

namespace
{
// "urn:tree:tiger:" and the 39 Base32 characters of a TTH.
constexpr char TTHPrefix[] = "urn:tree:tiger:";
constexpr size_t TTHPrefixLength = sizeof TTHPrefix - 1;
static_assert(TTHPrefixLength + TTHValue::Base32Length == 54, "xt is 54 characters");
} // namespace

const std::string* HTTPConnection::findParam(const Command& command, const char* key)
{
    const auto found = command.query.find(key);
    return found == command.query.end() ? nullptr : &found->second;
}

std::string HTTPConnection::param(const Command& command, const char* key)
{
    const std::string* value = findParam(command, key);
    return value ? *value : std::string();
}

bool HTTPConnection::parseTTH(const Command& command, TTHValue& tth)
{
    const std::string* xt = findParam(command, "xt");
    if (!xt || xt->size() != TTHPrefixLength + TTHValue::Base32Length || xt->compare(0, TTHPrefixLength, TTHPrefix) != 0)
        return false;
    tth = TTHValue(xt->substr(TTHPrefixLength));
    return tth.isValid();
}

bool HTTPConnection::parseMagnet(const Command& command, TTHValue& tth, std::string& name, int64_t& size)
{
    const std::string* dn = findParam(command, "dn");
    const std::string* xl = findParam(command, "xl");
    // The name becomes a file name in the download folder: nothing that names another folder.
    if (!parseTTH(command, tth) || !dn || !Path::isPlainFileName(*dn) || !xl)
        return false;
    const std::optional<uint64_t> parsed = parseFileSize(*xl);
    if (!parsed)
        return false;
    size = static_cast<int64_t>(*parsed);
    name = *dn;
    return true;
}

// "/uploads", "/uploads/list": "Uploads" with one "Upload" per TTH (TTH, FileName, Size,
// Speed, Peers).
void HTTPConnection::onUploadsList(Command*, HTTPRequest* request)
{
    setXmlDocument(request, UploadManager::getInstance()->getUploadsXml());
}

// "/uploads/enable": no body.
void HTTPConnection::onUploadsEnable(Command*, HTTPRequest* request)
{
    UploadManager::getInstance()->setEnabled(true);
    request->status.set(HTTPStatusCode::OK);
}

// "/uploads/disable": no body; closes every upload connection.
void HTTPConnection::onUploadsDisable(Command*, HTTPRequest* request)
{
    UploadManager::getInstance()->setEnabled(false);
    request->status.set(HTTPStatusCode::OK);
}

// "/search/add?type=&q=[&rt=BIGGER|LOWER&rs=]": "Search" with "id". 400 for a type that
// is no file type name, a missing q, another rt, or an rs of 0.
void HTTPConnection::onSearchAdd(Command* command, HTTPRequest* request)
{
    const std::string* type = findParam(*command, "type");
    const std::string* query = findParam(*command, "q");
    if (!type || Search::typeName(Search::typeFromName(*type)) != *type || !query) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    const std::string* sizeMode = findParam(*command, "rt");
    int64_t limit = 0;
    if (sizeMode) {
        if (*sizeMode != "BIGGER" && *sizeMode != "LOWER") {
            request->status.set(HTTPStatusCode::BadRequest);
            return;
        }
        if (const std::string* sizeText = findParam(*command, "rs")) {
            limit = toInt64(*sizeText);
            if (limit == 0) {
                request->status.set(HTTPStatusCode::BadRequest);
                return;
            }
        }
    }
    auto* hub = static_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    SearchManager* searches = SearchManager::getInstance();
    std::string id;
    if (hub->getMode() == HubClient::Active) {
        auto* udp = static_cast<UDPClient*>(ClientManager::getInstance()->getClient("UDPClient"));
        ASSERT(udp);
        const std::string address = hub->getExternalIp();
        id = sizeMode ? searches->searchActiveSized(*type, *query, *sizeMode, limit, address, udp->getPort())
                      : searches->searchActive(*type, *query, address, udp->getPort());
    } else {
        id = sizeMode ? searches->searchPassiveSized(*type, *query, *sizeMode, limit, hub->getNick())
                      : searches->searchPassive(*type, *query, hub->getNick());
    }
    SimpleXML xml;
    xml.addTag("Search");
    xml.stepIn();
    xml.addTag("id", id);
    xml.stepOut();
    setXml(request, xml.toXML(SimpleXML::ForApi));
}

// "/search/get?id=[&count=]": "SearchResults" (WaitTime, ExpireTime, Results and
// BadResults of "Result": TTH, Name, File, Type, Size, Nick, Slots, FreeSlots). 400
// without id, 404 for an unknown one.
void HTTPConnection::onSearchGet(Command* command, HTTPRequest* request)
{
    const std::string* id = findParam(*command, "id");
    if (!id) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    SearchManager* searches = SearchManager::getInstance();
    if (searches->getSearchState(*id) == SearchManager::Unknown) {
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    setXmlDocument(request, searches->getResultsXml(*id, toInt(param(*command, "count"))));
}

// "/search/del?id=": no body; 400 without id, 404 for an unknown one.
void HTTPConnection::onSearchDel(Command* command, HTTPRequest* request)
{
    const std::string* id = findParam(*command, "id");
    if (!id) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    const bool removed = SearchManager::getInstance()->removeSearch(*id);
    request->status.set(removed ? HTTPStatusCode::OK : HTTPStatusCode::NotFound);
}

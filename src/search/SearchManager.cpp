#include "search/SearchManager.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "Log.h"
#include "Poller.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "Text.h"
#include "Tracker.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPClient.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientManager.h"
#include "search/Search.h"
#include "search/SearchRequest.h"

namespace {

constexpr size_t IdLength = 20;

// Looked up at each use: the engine object and its clients are made again after every
// restart, while this manager lives on.
HubClient* findHubClient()
{
    return dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
}

// A user's search for words of a type: answers go to ip:port (active) or come through
// the hub to nick (passive).
Search activeUserSearch(const std::string& typeName, const std::string& query, const std::string& ip, uint16_t port)
{
    Search search;
    search.setMode(Search::Active);
    search.setIp(ip);
    search.setPort(port);
    search.setType(Search::typeFromName(typeName));
    search.setQuery(query);
    return search;
}

Search passiveUserSearch(const std::string& typeName, const std::string& query, const std::string& nick)
{
    Search search;
    search.setNick(nick);
    search.setType(Search::typeFromName(typeName));
    search.setQuery(query);
    return search;
}
} // namespace

SearchManager::SearchManager() : m_sendSpacing(2 * minSearchInterval())
{
    srand(static_cast<unsigned>(time(nullptr)));
}

SearchManager::~SearchManager()
{
    if (m_poller)
        HubClient::setSearchReadyHandler(nullptr);
    while (SearchRequest* request = m_list.front()) {
        m_list.remove(request->id);
        delete request;
    }
    for (SearchRequest* request : m_done)
        delete request;
}

void SearchManager::start(Poller* poller)
{
    ASSERT(poller && !m_poller);
    m_poller = poller;
    m_timer = m_poller->addTimer(m_timerInterval, &SearchManager::onTimerEvent, this);
    if (!m_timer)
        LOG_ERROR("SearchManager: cannot start the timer");
    // A stream's source search made before login goes out when the hub takes it, not on
    // the next timer step.
    HubClient::setSearchReadyHandler([this] { onSearchReady(); });
}

void SearchManager::onSearchReady()
{
    SearchRequest* front = m_list.front();
    if (!m_poller || !front)
        return;
    // A search that went out in the passive form while the port check was still under
    // way reaches only peers that answer through the hub, and some drop a passive search
    // from a user they do not list yet: once we are active, it goes out again in the
    // active form, when the spacing allows (the timer's next step otherwise).
    HubClient* hub = findHubClient();
    if (front->sent != 0 && front->results.empty() && front->search.getMode() == Search::Passive && hub
        && udpPortForActiveSearch(*hub) != UDPClient::NoPort)
        front->sent = 0;
    if (front->sent == 0)
        sendNextSearch(now());
}

void SearchManager::stop()
{
    ASSERT(m_poller);
    HubClient::setSearchReadyHandler(nullptr);
    if (m_timer)
        m_poller->removeTimer(m_timer);
    m_timer = nullptr;
    m_poller = nullptr;
}

int64_t SearchManager::now() const
{
    if (m_clock)
        return m_clock();
    return (m_poller ? m_poller->now() : Poller::getTime()).tv_sec;
}

std::string SearchManager::searchActive(const std::string& typeName, const std::string& query,
                                        const std::string& ip, uint16_t port)
{
    return queue(activeUserSearch(typeName, query, ip, port), false, UserLevel);
}

std::string SearchManager::searchPassive(const std::string& typeName, const std::string& query,
                                         const std::string& nick)
{
    return queue(passiveUserSearch(typeName, query, nick), false, UserLevel);
}

std::string SearchManager::searchActiveSized(const std::string& typeName, const std::string& query,
                                             const std::string& sizeMode, int64_t size, const std::string& ip,
                                             uint16_t port)
{
    Search search = activeUserSearch(typeName, query, ip, port);
    search.setSizeLimit(sizeMode, size);
    return queue(search, false, UserLevel);
}

std::string SearchManager::searchPassiveSized(const std::string& typeName, const std::string& query,
                                              const std::string& sizeMode, int64_t size, const std::string& nick)
{
    Search search = passiveUserSearch(typeName, query, nick);
    search.setSizeLimit(sizeMode, size);
    return queue(search, false, UserLevel);
}

std::string SearchManager::searchTTHActive(const TTHValue& tth, const std::string& ip, uint16_t port, bool urgent)
{
    Search search;
    search.setMode(Search::Active);
    search.setIp(ip);
    search.setPort(port);
    return queueTTH(search, tth, urgent);
}

std::string SearchManager::searchTTHPassive(const TTHValue& tth, const std::string& nick, bool urgent)
{
    Search search;
    search.setNick(nick);
    return queueTTH(search, tth, urgent);
}

std::string SearchManager::queueTTH(Search& search, const TTHValue& tth, bool urgent)
{
    try {
        search.setType(static_cast<int32_t>(Search::FileType::TTH));
        search.setQuery(tth.toBase32());
        const std::string id = queue(search, true, urgent ? UrgentLevel : SourceLevel);
        // A stream waits for this answer: send it now when the spacing allows, not on
        // the next tick.
        if (urgent && m_poller && m_list.front() && m_list.front()->id == id)
            sendNextSearch(now());
        return id;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("SearchManager: out of memory queueing the search for " << tth.toBase32());
        return std::string();
    }
}

std::string SearchManager::queue(const Search& search, bool autoRepeat, int level)
{
    auto* request = new SearchRequest(search, autoRepeat, makeId());
    enqueue(request, level);
    return request->id;
}

// 20 characters of [0-9a-z]; while the id is in use (two requests made in the same
// second after a reseed draw the same characters), 20 more are appended.
std::string SearchManager::makeId() const
{
    static const char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id;
    do {
        for (size_t i = 0; i < IdLength; ++i)
            id += Alphabet[rand() % 36];
    } while (getSearchState(id) != Unknown);
    return id;
}

void SearchManager::enqueue(SearchRequest* request, int level)
{
    m_list.add(request, level);
    LOG_TRACE("New search in queue: " << request->search.toCommand() << " id: " << request->id);
}

void SearchManager::onTimerEvent(int, short, void* arg)
{
    // A throw must never unwind through libevent.
    try {
        static_cast<SearchManager*>(arg)->onTimer();
    } catch (const std::exception& e) {
        LOG_ERROR("SearchManager: timer step failed: " << e.what());
    }
}

void SearchManager::onTimer()
{
    ASSERT(m_poller);
    const int64_t time = now();
    SearchRequest* front = m_list.front();
    if (!front) {
        sendNextSearch(time);
    } else if (front->sent + front->window < time) {
        // A front never sent always passes: it goes out as soon as sending is allowed. One
        // sent whose window has passed is done, and so is one sent before that a newer
        // search cut short, when it is the front again.
        while (front && front->sent != 0 && front->sent + front->window < time) {
            moveFrontToDone();
            front = m_list.front();
        }
        sendNextSearch(time);
    }

    while (!m_done.empty()) {
        SearchRequest* request = m_done.front();
        if (request->sent == 0 || time <= request->sent + request->lifetime)
            break;
        sendEvent(*request);
        m_done.pop_front();
        if (request->autoRepeat) {
            // Queued again under its id, with its results and count.
            request->sent = 0;
            enqueue(request, RepeatLevel);
        } else {
            delete request;
        }
    }
}

void SearchManager::moveFrontToDone()
{
    SearchRequest* front = m_list.front();
    if (!front)
        return;
    m_done.push_back(front);
    m_list.remove(front->id);
}

// Only when the spacing since the last send has passed.
void SearchManager::sendNextSearch(int64_t time)
{
    HubClient* hub = findHubClient();
    ASSERT(hub);
    if (m_lastSend + minSearchInterval() > time)
        return;
    SearchRequest* front = m_list.front();
    // One sent already (cut short by a newer search) owns the rest of its window.
    if (!front || front->sent != 0)
        return;
    if (!sendSearch(*hub, front->search))
        return;
    front->sent = time;
    m_lastSend = time;
    m_list.markSent(front);
    LOG_TRACE("Search sent: " << front->search.toCommand());
}

// The port answers to an active search come to, or NoPort while only the passive form can
// go out: we are passive, or no UDP port or address of ours is known.
uint16_t SearchManager::udpPortForActiveSearch(const HubClient& hub)
{
    const auto* udp = dynamic_cast<UDPClient*>(ClientManager::getInstance()->getClient("UDPClient"));
    if (!udp || hub.getMode() != HubClient::Active || hub.getExternalIp().empty())
        return UDPClient::NoPort;
    return udp->getPort();
}

// A search takes the connection mode, nick and address we have now: any of them may have
// changed (or become known) since the search was made or last sent. A passive search
// reaches an active searcher's peers only through the hub, and a passive peer cannot
// answer it at all, so the active form goes out whenever we are active and know the
// address answers should come to.
bool SearchManager::sendSearch(HubClient& hub, Search& search)
{
    const std::string nick = hub.getNick();
    if (nick.empty())
        return false;
    search.setNick(nick);
    const uint16_t udpPort = udpPortForActiveSearch(hub);
    if (udpPort != UDPClient::NoPort) {
        search.setMode(Search::Active);
        search.setIp(hub.getExternalIp());
        search.setPort(udpPort);
    } else {
        search.setMode(Search::Passive);
    }
    return hub.send(search.toCommand());
}

void SearchManager::onSearchResult(const SearchResult& result)
{
    if (SearchRequest* front = m_list.front()) {
        if (front->results.size() >= MaxResultsPerSearch)
            return;
        SearchResult copy = result;
        const std::string query = Text::utf8ToLower(front->search.getQuery());
        copy.setMatchesQuery(Text::utf8ToLower(copy.getFileName()).find(query) != std::string::npos);
        front->results.push_back(copy);
        ++front->count;
        fire(&SearchManagerListener::onSearchResult, copy);
    }
    if (result.getTTH().isValid()) {
        DownloadManager* downloads = DownloadManager::getInstance();
        downloads->cacheSource(result.getTTH().toBase32(), result.getNick());
        // Whichever search it answers: a queued download of the file takes the nick now.
        downloads->onSourceFound(result.getTTH(), result.getNick());
    }
}

std::vector<SearchResult> SearchManager::takeResults(const std::string& id, int32_t maxCount)
{
    std::vector<SearchResult> taken;
    SearchRequest* front = m_list.front();
    if (!front || front->id != id)
        return taken;
    std::vector<SearchResult>& results = front->results;
    size_t n = results.size();
    if (maxCount > 0 && static_cast<size_t>(maxCount) < n)
        n = static_cast<size_t>(maxCount);
    taken.assign(std::make_move_iterator(results.begin()), std::make_move_iterator(results.begin() + n));
    results.erase(results.begin(), results.begin() + n);
    return taken;
}

bool SearchManager::removeSearch(const std::string& id)
{
    if (SearchRequest* request = m_list.find(id)) {
        sendEvent(*request);
        m_list.remove(id);
        delete request;
        return true;
    }
    const auto it = std::find_if(m_done.begin(), m_done.end(), [&](const SearchRequest* r) { return r->id == id; });
    if (it == m_done.end())
        return false;
    SearchRequest* request = *it;
    sendEvent(*request);
    m_done.erase(it);
    delete request;
    return true;
}

int32_t SearchManager::getSearchState(const std::string& id) const
{
    if (const SearchRequest* request = m_list.find(id))
        return request == m_list.front() ? ActiveSearch : Queued;
    const bool done =
        std::any_of(m_done.begin(), m_done.end(), [&](const SearchRequest* r) { return r->id == id; });
    return done ? Done : Unknown;
}

uint64_t SearchManager::getTimeToNextSearch() const
{
    const SearchRequest* front = m_list.front();
    const int64_t left = front ? front->sent + front->window - now() : m_lastSend + minSearchInterval() - now();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
}

uint64_t SearchManager::getWaitTime(const std::string& id) const
{
    return getWaits().getWaitTime(id);
}

SearchManager::Waits SearchManager::getWaits() const
{
    Waits waits;
    waits.m_spacing = m_sendSpacing;
    waits.m_timeToNext = static_cast<int64_t>(getTimeToNextSearch());
    waits.m_queued = static_cast<int64_t>(m_list.size());
    waits.m_noneDone = m_done.empty();
    const SearchRequest* front = m_list.front();
    int64_t ahead = 0;
    for (const SearchRequest* request : m_list.inServiceOrder()) {
        Waits::Entry& entry = waits.m_entries[request->id];
        entry.state = request == front ? ActiveSearch : Queued;
        entry.ahead = ahead++;
    }
    // Searches in the done list that repeat themselves come back at level 3 once their
    // lifetime has passed, one send spacing apart.
    const int64_t time = now();
    Waits::Entry& all = waits.m_allDone;
    for (const SearchRequest* request : m_done) {
        if (request->autoRepeat) {
            ++all.repeats;
            const int64_t back = request->sent + request->lifetime - time;
            all.mark = all.mark == 0 ? back : std::max(back, all.mark + m_sendSpacing);
        }
        Waits::Entry& entry = waits.m_entries[request->id];
        if (entry.state == Unknown) {
            entry = all;
            entry.state = Done;
        }
    }
    return waits;
}

int32_t SearchManager::Waits::getState(const std::string& id) const
{
    const auto found = m_entries.find(id);
    return found == m_entries.end() ? Unknown : found->second.state;
}

// Every search ahead takes one send spacing.
uint64_t SearchManager::Waits::getWaitTime(const std::string& id) const
{
    const auto found = m_entries.find(id);
    const Entry* entry = found == m_entries.end() ? nullptr : &found->second;
    const int64_t ahead = entry && entry->state != Done ? entry->ahead : 0;
    const int64_t base = (ahead > 1 ? (ahead - 1) * m_spacing : 0) + m_timeToNext;
    if (ahead != 0 || m_noneDone)
        return static_cast<uint64_t>(base);
    const Entry& done = entry && entry->state == Done ? *entry : m_allDone;
    const int64_t total = m_queued * m_spacing + base;
    return static_cast<uint64_t>(done.mark > total ? done.mark : total + done.repeats * m_spacing);
}

// A folder that another client answered with carries no type text; it is still a folder,
// and the pages keep folders out of their file rows by this type.
static std::string typeOf(const SearchResult& result)
{
    if (result.getKind() != SearchResult::Folder)
        return Search::getFileTypeName(result.getFileName());
    return result.getTypeText().empty() ? std::string("Folder") : result.getTypeText();
}

// <SearchResults><WaitTime/><ExpireTime/><Results>...</Results><BadResults>...</BadResults></SearchResults>,
// each <Result> holding TTH, Name, File, Type, Size, Nick, Slots and FreeSlots.
std::string SearchManager::getResultsXml(const std::string& id, int32_t maxCount)
{
    const int32_t state = getSearchState(id);
    ASSERT(state != Unknown);
    const uint64_t waitTime = state == Queued ? getWaitTime(id) : 0;
    const uint64_t expireTime = state == ActiveSearch ? getTimeToNextSearch() : 0;
    const std::vector<SearchResult> results = takeResults(id, maxCount);

    SimpleXML xml;
    xml.addTag("SearchResults");
    xml.stepIn();
    xml.addTag("WaitTime", std::to_string(waitTime));
    xml.addTag("ExpireTime", std::to_string(expireTime));
    for (const bool matching : {true, false}) {
        xml.addTag(matching ? "Results" : "BadResults");
        xml.stepIn();
        for (const SearchResult& result : results) {
            if (result.matchesQuery() != matching)
                continue;
            xml.addTag("Result");
            xml.stepIn();
            xml.addTag("TTH", result.getTTH().toBase32());
            xml.addTag("Name", result.getFileName());
            xml.addTag("File", result.getPath());
            xml.addTag("Type", typeOf(result));
            xml.addTag("Size", std::to_string(result.getSize()));
            xml.addTag("Nick", result.getNick());
            xml.addTag("Slots", std::to_string(result.getTotalSlots()));
            xml.addTag("FreeSlots", std::to_string(result.getFreeSlots()));
            xml.stepOut();
        }
        xml.stepOut();
    }
    xml.stepOut();
    return xmlHeader + xml.toXML(SimpleXML::ForApi);
}

// "p2p/search": category (the file type minus 1), query, count.
void SearchManager::sendEvent(const SearchRequest& request) const
{
    Tracker::getInstance()->sendEvent("p2p/search", {{"category", std::to_string(request.search.getType() - 1)},
                                                     {"query", request.search.getQuery()},
                                                     {"count", std::to_string(request.count)}});
}

#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/time.h>

#include "Singleton.h"
#include "Speaker.h"
#include "search/SearchManagerListener.h"

#include "search/SearchRequestList.h"
#include "search/SearchResult.h"

struct event;
class HubClient;
class Poller;
class Search;
class TTHValue;

// The engine's searches on the hub. The hub takes only a few searches a minute, so all
// searches wait in one queue of four priority levels and one at a time is active: it is
// sent, owns every "$SR" that arrives during its window (answers carry no search id),
// then moves to the done list until its lifetime has passed. Engine loop only.
class SearchManager : public Singleton<SearchManager>, public Speaker<SearchManagerListener>
{
public:
    // Answers the active search keeps until they are taken; more are dropped (anyone
    // can send answers, by UDP or through the hub).
    static constexpr size_t MaxResultsPerSearch = 1000;
    // Search states.
    static constexpr int32_t Queued = 0;
    static constexpr int32_t ActiveSearch = 1;   // the front of the queue
    static constexpr int32_t Done = 2;
    static constexpr int32_t Unknown = 3;

    // Priority levels: 0 is served first.
    static constexpr int UrgentLevel = 0;
    static constexpr int UserLevel = 1;
    static constexpr int SourceLevel = 2;
    static constexpr int RepeatLevel = 3;

    ~SearchManager() override;

    // Adds the one-second timer to the engine loop; stop() removes it.
    void start(Poller* poller);
    void stop();

    // Each queues a new search and returns its id. The type is a name ("VIDEO"), unknown
    // names give UNKNOWN. Size modes: "LOWER" (at most) or anything else (at least).
    std::string searchActive(const std::string& typeName, const std::string& query, const std::string& ip,
                             uint16_t port);
    std::string searchPassive(const std::string& typeName, const std::string& query, const std::string& nick);
    std::string searchActiveSized(const std::string& typeName, const std::string& query,
                                  const std::string& sizeMode, int64_t size, const std::string& ip, uint16_t port);
    std::string searchPassiveSized(const std::string& typeName, const std::string& query,
                                   const std::string& sizeMode, int64_t size, const std::string& nick);
    // A download's search for sources: repeats until removed. Empty id when out of memory.
    std::string searchTTHActive(const TTHValue& tth, const std::string& ip, uint16_t port, bool urgent);
    std::string searchTTHPassive(const TTHValue& tth, const std::string& nick, bool urgent);

    // Queued, ActiveSearch, Done or Unknown.
    int32_t getSearchState(const std::string& id) const;
    // The "/search/get" document; the results in it leave the search. The id must be known.
    std::string getResultsXml(const std::string& id, int32_t maxCount);
    // The first results of the active search in arrival order, moved out of it: at most
    // maxCount, all for 0 or less. Empty for any other id.
    std::vector<SearchResult> takeResults(const std::string& id, int32_t maxCount);
    // Deletes a queued, active or done search; false for an unknown id.
    bool removeSearch(const std::string& id);
    // Seconds until the search will have been sent (an estimate).
    uint64_t getWaitTime(const std::string& id) const;
    // The state and wait time of every search, from one walk of the queue and the done
    // list: a document that names thousands of searches asks for each of them.
    class Waits
    {
    public:
        int32_t getState(const std::string& id) const;
        uint64_t getWaitTime(const std::string& id) const;

    private:
        friend class SearchManager;
        struct Entry
        {
            int32_t state = Unknown;
            int64_t ahead = 0;     // queued: the searches served before it
            int64_t mark = 0;      // done: of the repeating searches up to it
            int64_t repeats = 0;   // done: repeating searches up to it
        };
        std::unordered_map<std::string, Entry> m_entries;
        Entry m_allDone;   // mark and repeats over the whole done list
        int64_t m_spacing = 0;
        int64_t m_timeToNext = 0;
        int64_t m_queued = 0;
        bool m_noneDone = true;
    };
    Waits getWaits() const;
    const SearchRequestList& getQueue() const { return m_list; }
    // Seconds until the active search's window ends, or without one until sending is
    // allowed again; 0 when that time has come.
    uint64_t getTimeToNextSearch() const;

    // Every received "$SR", by UDP or through the hub.
    void onSearchResult(const SearchResult& result);

    // Unix seconds; by default the loop's time of the current pass. Tests set their own.
    using Clock = std::function<int64_t()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // The timer's period (one second); takes effect at start().
    void setTimerInterval(const timeval& interval) { m_timerInterval = interval; }

private:
    friend class Singleton<SearchManager>;
    SearchManager();

    std::string queue(const Search& search, bool autoRepeat, int level);
    std::string queueTTH(Search& search, const TTHValue& tth, bool urgent);
    std::string makeId() const;
    void enqueue(SearchRequest* request, int level);
    void sendNextSearch(int64_t now);
    static uint16_t udpPortForActiveSearch(const HubClient& hub);
    // The hub may take searches now: a front not sent yet goes out when the spacing allows.
    void onSearchReady();
    bool sendSearch(HubClient& hub, Search& search);
    void moveFrontToDone();
    void onTimer();
    void sendEvent(const SearchRequest& request) const;
    int64_t now() const;
    static void onTimerEvent(int, short, void* arg);

    // 2 x MinSearchInterval at construction: the spacing the wait estimates assume.
    int64_t m_sendSpacing = 0;
    int64_t m_lastSend = 0;
    Poller* m_poller = nullptr;
    event* m_timer = nullptr;
    timeval m_timerInterval {1, 0};
    Clock m_clock;
    SearchRequestList m_list;
    // Oldest first; owned, like every request in m_list.
    std::list<SearchRequest*> m_done;
};

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TTHValue.h"

// Who can deliver which queued file: the two-way map between downloads (by TTH) and
// source nicks. A nick is in a TTH's list exactly when the TTH is in the nick's set, and
// an emptied list or set is erased. Engine loop only.
class DownloadSources
{
public:
    DownloadSources() = default;
    virtual ~DownloadSources() = default;
    DownloadSources(const DownloadSources&) = delete;
    DownloadSources& operator=(const DownloadSources&) = delete;

    // Sources one download keeps, whichever way they come: anyone can answer a search.
    static constexpr size_t MaxSourcesPerDownload = 100;
    // A source asked to connect this long ago that has no connection has failed.
    static constexpr int64_t FailedAfterSeconds = 60;

    // Appends the nick (non-empty) to the TTH's list unless it is there already. A full
    // list makes room by dropping the source that failed longest ago; with none failed,
    // the oldest source never asked outside the first half of the list to arrive: the
    // first answers stay until asked, the newest take turns in the other half, and
    // neither a flood before a real answer nor one after it keeps that answer out.
    // False when the nick is not in the list afterwards.
    virtual bool addSource(const TTHValue& tth, const std::string& nick);
    // The nick (a source) was asked to connect now.
    void noteAsked(const std::string& nick);
    // The nick (non-empty) leaves every list it is in.
    virtual void removeUser(const std::string& nick);
    // The TTH leaves the set of every nick of its list.
    virtual void removeDownload(const TTHValue& tth);

    size_t getSourceCount(const TTHValue& tth) const;
    // The nick (non-empty) is a source of at least one download.
    bool isSource(const std::string& nick) const;
    // The nicks in the order they were added (as rotated by getNextSource).
    std::vector<std::string> getSources(const TTHValue& tth) const;
    std::set<TTHValue> getDownloads(const std::string& nick) const;
    // The front nick of the TTH's list, which moves to the back, so that successive calls
    // take the nicks in turn; empty when the TTH has no source.
    std::string getNextSource(const TTHValue& tth);

protected:
    // A source with a connection is never dropped for another (none here).
    virtual bool hasConnection(const std::string&) const { return false; }
    // Seconds of a steady clock (tests set their own).
    virtual int64_t seconds() const;

private:
    struct Sources
    {
        std::deque<std::string> nicks;   // in turn order
        std::map<std::string, uint64_t> arrival;   // each nick's place in the order of arrival

        void drop(const std::string& nick);
    };
    // A place in the full list for a new nick: false when every source is kept.
    bool makeRoom(const TTHValue& tth, Sources& sources);
    void forget(const TTHValue& tth, Sources& sources, const std::string& nick);
    // The TTH leaves the nick's set; a nick left without any is forgotten.
    void leaveDownload(const std::string& nick, const TTHValue& tth);

    std::map<TTHValue, Sources> m_sourcesByDownload;
    std::map<std::string, std::set<TTHValue>> m_downloadsByNick;
    // When each source was last asked to connect (forgotten with the source).
    std::map<std::string, int64_t> m_asked;
    uint64_t m_arrivals = 0;
};

#pragma once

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

    // Appends the nick (non-empty) to the TTH's list unless it is there already.
    virtual void addSource(const TTHValue& tth, const std::string& nick);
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

private:
    std::map<TTHValue, std::deque<std::string>> m_sourcesByDownload;
    std::map<std::string, std::set<TTHValue>> m_downloadsByNick;
};

/*
 * Keeps the two-way link between downloads and source nicks. Each TTH's Sources holds its nicks in
 * turn order, in a deque that getNextSource rotates, plus each nick's arrival number from the
 * shared m_arrivals counter. m_downloadsByNick maps each nick back to its TTHs, and m_asked
 * records when a source was asked to connect. Nicks enter only through addSource, and the removal
 * paths erase an emptied list or set, so isSource means the nick serves some download. makeRoom
 * chooses which source a full list evicts, using a virtual clock and a virtual connection test
 * that subclasses and tests supply.
 */
#include "downloads/DownloadSources.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Log.h"

bool DownloadSources::addSource(const TTHValue& tth, const std::string& nick)
{
    ASSERT(!nick.empty());
    // operator[] creates the entry; when the add fails and leaves it empty, it is erased again
    // below.
    Sources& sources = m_sourcesByDownload[tth];
    if (sources.arrival.count(nick))
        return true;
    if (sources.nicks.size() >= MaxSourcesPerDownload && !makeRoom(tth, sources)) {
        if (sources.nicks.empty())
            m_sourcesByDownload.erase(tth);
        return false;
    }
    sources.nicks.push_back(nick);
    // Arrival numbers only grow, so a later source has a larger number than any earlier one, even
    // after others were dropped.
    sources.arrival[nick] = ++m_arrivals;
    m_downloadsByNick[nick].insert(tth);
    return true;
}

bool DownloadSources::makeRoom(const TTHValue& tth, Sources& sources)
{
    // First choice: among sources asked at least FailedAfterSeconds ago that still have no
    // connection, the one asked earliest. E.g. at now=200, sources asked at 100 and 130 both
    // qualify, and the one asked at 100 goes.
    const int64_t now = seconds();
    const std::string* failed = nullptr;
    int64_t failedAt = 0;
    for (const std::string& nick : sources.nicks) {
        const auto asked = m_asked.find(nick);
        if (asked == m_asked.end() || now - asked->second < FailedAfterSeconds || hasConnection(nick))
            continue;
        if (!failed || asked->second < failedAt) {
            failed = &nick;
            failedAt = asked->second;
        }
    }
    // Fallback: the median arrival splits the list, and only a source at or above it that was
    // never asked and has no connection may go, oldest first. With 100 arrivals, half is 50, the
    // cut is the 51st smallest number, and the first 50 to arrive are kept.
    if (!failed) {
        std::vector<uint64_t> arrivals;
        arrivals.reserve(sources.arrival.size());
        for (const auto& entry : sources.arrival)
            arrivals.push_back(entry.second);
        const size_t half = arrivals.size() / 2;
        std::nth_element(arrivals.begin(), arrivals.begin() + half, arrivals.end());
        const uint64_t latterHalf = arrivals[half];
        uint64_t oldest = 0;
        for (const std::string& nick : sources.nicks) {
            const uint64_t arrival = sources.arrival[nick];
            if (arrival < latterHalf || m_asked.count(nick) || hasConnection(nick))
                continue;
            if (!failed || arrival < oldest) {
                failed = &nick;
                oldest = arrival;
            }
        }
    }
    if (!failed)
        return false;
    // Copied because failed points into the deque that drop is about to change.
    forget(tth, sources, std::string(*failed));
    return true;
}

void DownloadSources::forget(const TTHValue& tth, Sources& sources, const std::string& nick)
{
    sources.drop(nick);
    leaveDownload(nick, tth);
}

void DownloadSources::leaveDownload(const std::string& nick, const TTHValue& tth)
{
    auto user = m_downloadsByNick.find(nick);
    if (user == m_downloadsByNick.end())
        return;
    user->second.erase(tth);
    // A nick left without any download also loses its asked time, so it counts as never asked if
    // it comes back.
    if (user->second.empty()) {
        m_downloadsByNick.erase(user);
        m_asked.erase(nick);
    }
}

void DownloadSources::Sources::drop(const std::string& nick)
{
    nicks.erase(std::remove(nicks.begin(), nicks.end(), nick), nicks.end());
    arrival.erase(nick);
}

void DownloadSources::noteAsked(const std::string& nick)
{
    // Times are kept only for current sources, so leaveDownload and removeUser can forget them
    // together with the nick.
    if (isSource(nick))
        m_asked[nick] = seconds();
}

int64_t DownloadSources::seconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DownloadSources::removeUser(const std::string& nick)
{
    ASSERT(!nick.empty());
    auto user = m_downloadsByNick.find(nick);
    if (user == m_downloadsByNick.end())
        return;
    // Drops the nick from each TTH it serves directly rather than through leaveDownload, since its
    // whole set is erased afterwards.
    for (const TTHValue& tth : user->second) {
        auto download = m_sourcesByDownload.find(tth);
        if (download == m_sourcesByDownload.end())
            continue;
        Sources& sources = download->second;
        sources.drop(nick);
        if (sources.nicks.empty())
            m_sourcesByDownload.erase(download);
    }
    m_downloadsByNick.erase(user);
    m_asked.erase(nick);
}

void DownloadSources::removeDownload(const TTHValue& tth)
{
    auto download = m_sourcesByDownload.find(tth);
    if (download == m_sourcesByDownload.end())
        return;
    for (const std::string& nick : download->second.nicks)
        leaveDownload(nick, tth);
    m_sourcesByDownload.erase(download);
}

size_t DownloadSources::getSourceCount(const TTHValue& tth) const
{
    auto download = m_sourcesByDownload.find(tth);
    return download == m_sourcesByDownload.end() ? 0 : download->second.nicks.size();
}

bool DownloadSources::isSource(const std::string& nick) const
{
    ASSERT(!nick.empty());
    return m_downloadsByNick.count(nick) != 0;
}

std::vector<std::string> DownloadSources::getSources(const TTHValue& tth) const
{
    auto download = m_sourcesByDownload.find(tth);
    if (download == m_sourcesByDownload.end())
        return {};
    return {download->second.nicks.begin(), download->second.nicks.end()};
}

std::set<TTHValue> DownloadSources::getDownloads(const std::string& nick) const
{
    ASSERT(!nick.empty());
    auto user = m_downloadsByNick.find(nick);
    return user == m_downloadsByNick.end() ? std::set<TTHValue>() : user->second;
}

std::string DownloadSources::getNextSource(const TTHValue& tth)
{
    auto download = m_sourcesByDownload.find(tth);
    if (download == m_sourcesByDownload.end())
        return {};
    // A list found here holds at least one nick, because the removal paths erase an emptied list;
    // moving the front to the back gives a round robin.
    std::deque<std::string>& nicks = download->second.nicks;
    std::string nick = nicks.front();
    nicks.pop_front();
    nicks.push_back(nick);
    return nick;
}

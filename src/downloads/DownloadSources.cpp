#include "downloads/DownloadSources.h"

#include <algorithm>

#include "Log.h"

void DownloadSources::addSource(const TTHValue& tth, const std::string& nick)
{
    ASSERT(!nick.empty());
    std::deque<std::string>& nicks = m_sourcesByDownload[tth];
    if (std::find(nicks.begin(), nicks.end(), nick) != nicks.end())
        return;
    nicks.push_back(nick);
    m_downloadsByNick[nick].insert(tth);
}

void DownloadSources::removeUser(const std::string& nick)
{
    ASSERT(!nick.empty());
    auto user = m_downloadsByNick.find(nick);
    if (user == m_downloadsByNick.end())
        return;
    for (const TTHValue& tth : user->second) {
        auto download = m_sourcesByDownload.find(tth);
        if (download == m_sourcesByDownload.end())
            continue;
        std::deque<std::string>& nicks = download->second;
        nicks.erase(std::remove(nicks.begin(), nicks.end(), nick), nicks.end());
        if (nicks.empty())
            m_sourcesByDownload.erase(download);
    }
    m_downloadsByNick.erase(user);
}

void DownloadSources::removeDownload(const TTHValue& tth)
{
    auto download = m_sourcesByDownload.find(tth);
    if (download == m_sourcesByDownload.end())
        return;
    for (const std::string& nick : download->second) {
        auto user = m_downloadsByNick.find(nick);
        if (user == m_downloadsByNick.end())
            continue;
        user->second.erase(tth);
        if (user->second.empty())
            m_downloadsByNick.erase(user);
    }
    m_sourcesByDownload.erase(download);
}

size_t DownloadSources::getSourceCount(const TTHValue& tth) const
{
    auto download = m_sourcesByDownload.find(tth);
    return download == m_sourcesByDownload.end() ? 0 : download->second.size();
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
    return {download->second.begin(), download->second.end()};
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
    std::deque<std::string>& nicks = download->second;
    std::string nick = nicks.front();
    nicks.pop_front();
    nicks.push_back(nick);
    return nick;
}

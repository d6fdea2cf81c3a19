#pragma once

#include <cstdint>
#include <string>

#include "DataPaths.h"
#include "File.h"
#include "Sandbox.h"
#include "Settings.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"

// The engine's data and incomplete folders, and a download folder, inside a sandbox of
// the test's own; the old folders come back at destruction.
class DownloadFolders
{
public:
    DownloadFolders() : m_savedData(dataPath), m_savedIncomplete(incompletePath)
    {
        dataPath = m_box.path() + "/data/";
        incompletePath = dataPath + "Incomplete/";
        File::ensureDirectory(incompletePath);
        m_downloads = m_box.path() + "/downloads/";
        File::ensureDirectory(m_downloads);
    }
    ~DownloadFolders()
    {
        dataPath = m_savedData;
        incompletePath = m_savedIncomplete;
    }
    DownloadFolders(const DownloadFolders&) = delete;
    DownloadFolders& operator=(const DownloadFolders&) = delete;

    const Sandbox& box() const { return m_box; }
    // Ends in '/'.
    const std::string& downloads() const { return m_downloads; }

private:
    Sandbox m_box;
    std::string m_savedData;
    std::string m_savedIncomplete;
    std::string m_downloads;
};

// A hub session on 127.0.0.1 with our nick, and downloads going into `folder`.
inline void configureHubSession(uint16_t hubPort, const std::string& mode, const std::string& nick,
                                const std::string& folder, const std::string& confPath)
{
    using S = Settings::StrSetting;
    using I = Settings::IntSetting;
    Settings* settings = Settings::getInstance();
    settings->setConfigPath(confPath);
    settings->set(S::BindAddress, "127.0.0.1");
    settings->set(S::HubHost, "127.0.0.1");
    settings->set(I::HubPort, hubPort);
    settings->set(S::ConnectionMode, mode);
    settings->set(S::ExternalIp, "127.0.0.1");
    settings->set(S::Nick, nick);
    settings->set(S::DownloadDirectory, folder);
    settings->set(I::DoNotShareDownloaded, 1);
}

// Bytes of full chunks that wait in memory for the disk (being written, or refused).
inline uint64_t bytesWaitingForDisk(const VirtualFile& file)
{
    uint64_t bytes = 0;
    for (const auto& entry : file.getChunks()) {
        if (entry.second->isFull() && !entry.second->isReleased())
            bytes += entry.second->getSize();
    }
    return bytes;
}

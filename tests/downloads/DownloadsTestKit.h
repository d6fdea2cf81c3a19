#pragma once

// Shared helpers of the download list tests: TTHs, the XML declaration, and the data
// folders and the download folder pointed into a sandbox.

#include <string>

#include "DataPaths.h"
#include "Sandbox.h"
#include "Settings.h"
#include "TTHValue.h"

namespace dltest
{
const std::string Header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

inline std::string tthText(char last, char fill = 'G')
{
    return std::string(38, fill) + last;
}

inline TTHValue tth(char last, char fill = 'G')
{
    return TTHValue(tthText(last, fill));
}

// dataPath and incompletePath inside the sandbox for the test's lifetime.
class DataFolders
{
public:
    DataFolders()
        : m_savedData(dataPath), m_savedIncomplete(incompletePath),
          m_savedDownloads(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory))
    {
        dataPath = m_box.path() + "/data/";
        incompletePath = dataPath + "Incomplete/";
        Settings::getInstance()->set(Settings::StrSetting::DownloadDirectory, downloads());
    }
    ~DataFolders()
    {
        dataPath = m_savedData;
        incompletePath = m_savedIncomplete;
        Settings::getInstance()->set(Settings::StrSetting::DownloadDirectory, m_savedDownloads);
    }
    DataFolders(const DataFolders&) = delete;
    DataFolders& operator=(const DataFolders&) = delete;

    const Sandbox& box() const { return m_box; }
    // The downloads folder of the tests, ending in '/'.
    std::string downloads() const { return m_box.path() + "/Downloads/"; }

private:
    Sandbox m_box;
    std::string m_savedData;
    std::string m_savedIncomplete;
    std::string m_savedDownloads;
};
} // namespace dltest

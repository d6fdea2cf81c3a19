#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "Path.h"
#include "TTHValue.h"

// The record of one queued or finished download: what the queue, the completed list and
// the API answers share. A queued Download derives from it; the completed list holds
// plain records.
class DownloadInfo
{
public:
    // Stored and compared as a signed 32-bit number; the names are the API's texts.
    enum class Status : int32_t
    {
        Unknown = 0,
        VerifyingDownload = 1,
        DownloadValid = 2,
        DownloadInvalid = 3,
    };

    // The folder holds the file (empty for a memory-only download); timeAdded is the
    // loop clock when the download was added, or the time read back from a list file.
    DownloadInfo(const TTHValue& tth, const std::string& name, uint64_t size, const Path& folder,
                 const timeval& timeAdded, Status status = Status::Unknown);
    virtual ~DownloadInfo() = default;
    DownloadInfo(const DownloadInfo&) = default;
    DownloadInfo& operator=(const DownloadInfo&) = default;

    const TTHValue& getTTH() const { return m_tth; }
    // Set only on a finished download whose re-hash gave another TTH: the TTH asked for.
    const TTHValue& getExpectedTTH() const { return m_expectedTTH; }
    void setExpectedTTH(const TTHValue& tth) { m_expectedTTH = tth; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    uint64_t getSize() const { return m_size; }
    const Path& getFolder() const { return m_folder; }
    const timeval& getTimeAdded() const { return m_timeAdded; }
    Status getStatus() const { return m_status; }
    void setStatus(Status status) { m_status = status; }
    const char* getStatusName() const { return getStatusName(m_status); }

    // "Unknown", "VerifyingDownload", "DownloadValid", "DownloadInvalid"; "Unknown" for
    // a number outside the table.
    static const char* getStatusName(Status status);

private:
    TTHValue m_tth;
    TTHValue m_expectedTTH;
    std::string m_name;
    uint64_t m_size;
    Path m_folder;
    timeval m_timeAdded;
    Status m_status;
};

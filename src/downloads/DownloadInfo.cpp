/*
 * Holds a download's record and turns its status number into the API name through a table indexed
 * by that number.
 */
#include "downloads/DownloadInfo.h"

#include <iterator>

namespace
{
const char* const StatusNames[] = {"Unknown", "VerifyingDownload", "DownloadValid", "DownloadInvalid"};
} // namespace

DownloadInfo::DownloadInfo(const TTHValue& tth, const std::string& name, uint64_t size,
                           const Path& folder, const timeval& timeAdded, Status status)
    : m_tth(tth), m_name(name), m_size(size), m_folder(folder), m_timeAdded(timeAdded), m_status(status)
{
}

const char* DownloadInfo::getStatusName(Status status)
{
    const auto index = static_cast<int32_t>(status);
    // A number outside the four-entry table, such as -1 or 4, falls back to index 0, "Unknown".
    if (index < 0 || index >= static_cast<int32_t>(std::size(StatusNames)))
        return StatusNames[0];
    return StatusNames[index];
}

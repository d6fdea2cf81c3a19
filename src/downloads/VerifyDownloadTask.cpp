/*
 * Checks a finished download in two steps that share only the task's fields. execute() hashes the
 * file on the share loop and compares the result with the expected TTH. postExecute() then runs on
 * the engine loop, reports the outcome and updates the completed-download record and the share. If
 * the keep-going callback stops the hash, m_putOff is set and postExecute() does nothing.
 */
#include "downloads/VerifyDownloadTask.h"

#include "Exception.h"
#include "Log.h"
#include "Settings.h"
#include "Tracker.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "share/ShareManager.h"

// Share loop: touches only the task's own fields and the file.
void VerifyDownloadTask::execute()
{
    LOG_TRACE("start calculating tthsum for download with tth: " << m_expectedTTH.toBase32());
    Path file = m_folder;
    file.appendFile(m_name);
    bool stopped = false;
    // Records whether the callback asked to stop, so that a hash failure caused by stopping can be
    // told apart from a real read or hash error below. With no callback set, the hash always
    // continues.
    const auto keepGoing = [this, &stopped] {
        stopped = m_keepGoing && !m_keepGoing();
        return !stopped;
    };
    try {
        m_computedTTH = calculateTTH(file, -1, keepGoing);
        m_equal = m_computedTTH.toBase32() == m_expectedTTH.toBase32();
    } catch (const TTHValueException& e) {
        if (stopped) {
            LOG_INFO("Verify " << file.getNativePath() << " put off: the engine stops");
            m_putOff = true;
            return;
        }
        LOG_WARN("Verify " << file.getNativePath() << ": " << e.getError());
        m_computedTTH = TTHValue();
        m_equal = false;
    }
}

// Engine loop.
void VerifyDownloadTask::postExecute()
{
    if (m_putOff)
        return;
    Tracker::getInstance()->sendEvent("p2p/download/remove",
                                      {{"urn", m_expectedTTH.toBase32()},
                                       {"reason", "0"},
                                       {"tth_equal", m_equal ? "1" : "0"},
                                       {"peers", std::to_string(m_sourceCount)},
                                       {"rx_bytes", std::to_string(m_receivedBytes)},
                                       {"percent", "100"},
                                       {"time", std::to_string(m_time.tv_sec)}});
    DownloadManager* downloads = DownloadManager::getInstance();
    Path file = m_folder;
    file.appendFile(m_name);
    if (m_equal) {
        if (DownloadInfo* info = downloads->findCompletedDownload(m_expectedTTH))
            info->setStatus(DownloadInfo::Status::DownloadValid);
        if (Settings::getInstance()->get(Settings::IntSetting::DoNotShareDownloaded) == 0)
            ShareManager::getInstance()->addSharedFile(m_name, file, m_expectedTTH,
                                                       static_cast<int64_t>(m_receivedBytes));
    } else {
        // The record under the expected TTH goes first. The file is then recorded under the TTH it
        // actually hashed to, with the expected TTH kept beside it. When the hash failed,
        // m_computedTTH is the default TTHValue set in execute().
        downloads->removeCompletedDownload(m_expectedTTH);
        if (DownloadInfo* info = downloads->addCompletedDownload(m_computedTTH, m_name, m_receivedBytes, m_folder)) {
            info->setExpectedTTH(m_expectedTTH);
            info->setStatus(DownloadInfo::Status::DownloadInvalid);
        }
    }
    downloads->onVerified(m_expectedTTH);
}

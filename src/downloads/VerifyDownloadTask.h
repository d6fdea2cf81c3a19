#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <sys/time.h>

#include "AsyncTask.h"
#include "Path.h"
#include "TTHValue.h"

// Re-hashes a finished download on the share loop, then on the engine loop reports the
// outcome, marks the completed record valid and shares the file, or records the file
// under the TTH it really has. Made with new; deletes itself after its last step.
class VerifyDownloadTask : public AsyncTask
{
public:
    VerifyDownloadTask(Poller* mainLoop, Poller* workerLoop) : AsyncTask(mainLoop, workerLoop) {}
    ~VerifyDownloadTask() override = default;

    void setExpectedTTH(const TTHValue& tth) { m_expectedTTH = tth; }
    void setSourceCount(uint32_t count) { m_sourceCount = count; }
    void setReceivedBytes(uint64_t bytes) { m_receivedBytes = bytes; }
    void setTime(const timeval& time) { m_time = time; }
    void setName(const std::string& name) { m_name = name; }
    void setFolder(const Path& folder) { m_folder = folder; }
    // Asked between blocks of the hash; false puts the check off: nothing is reported,
    // the record stays unverified and the next start checks the file again.
    void setKeepGoing(HashProgress keepGoing) { m_keepGoing = std::move(keepGoing); }

    bool isEqual() const { return m_equal; }
    const TTHValue& getComputedTTH() const { return m_computedTTH; }

protected:
    void postExecute() override;
    void execute() override;

private:
    bool m_equal = false;
    bool m_putOff = false;
    HashProgress m_keepGoing;
    TTHValue m_expectedTTH;
    TTHValue m_computedTTH;
    uint32_t m_sourceCount = 0;
    uint64_t m_receivedBytes = 0;
    timeval m_time {0, 0};
    std::string m_name;
    Path m_folder;
};

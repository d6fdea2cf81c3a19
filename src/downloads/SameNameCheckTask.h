#pragma once

#include <functional>

#include "AsyncTask.h"
#include "Path.h"
#include "TTHValue.h"

// Hashes a file of the download folder that bears a new download's name and size on the
// worker loop (the share loop), so that the engine loop never waits for a hash when a
// download is added; the outcome (the file is that download, or not) goes to done on the
// engine loop. Made with new; deletes itself after its last step.
class SameNameCheckTask : public AsyncTask
{
public:
    using Done = std::function<void(bool matches)>;

    SameNameCheckTask(Poller* mainLoop, Poller* workerLoop, const Path& file, const TTHValue& tth, Done done)
        : AsyncTask(mainLoop, workerLoop), m_file(file), m_tth(tth), m_done(std::move(done))
    {
    }
    // Asked between blocks of the hash; false stops it, and the file counts as another.
    void setKeepGoing(HashProgress keepGoing) { m_keepGoing = std::move(keepGoing); }

protected:
    void execute() override;
    void postExecute() override;

private:
    Path m_file;
    TTHValue m_tth;
    Done m_done;
    HashProgress m_keepGoing;
    bool m_matches = false;
};

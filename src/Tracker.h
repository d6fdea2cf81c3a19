#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Singleton.h"
#include "YktTracker.h"   // light; callers use the held tracker directly

// The engine's analytics: one YktTracker whose queue lives in "lirna-tracking.db" in
// the data folder and whose uploader is the library's own. Every engine event goes
// through here with the engine's service type.
class Tracker : public Singleton<Tracker>
{
public:
    ~Tracker() override;

    YktTracker* getTracker() const { return m_tracker.get(); }
    // Queues the event; variables with the same key: the last one wins.
    void sendEvent(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& variables = {});

private:
    Tracker();
    friend class Singleton<Tracker>;

    std::unique_ptr<YktTracker> m_tracker;
};

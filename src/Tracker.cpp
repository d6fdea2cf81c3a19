/*
 * Creates the engine's tracker when the singleton is first built, and turns a list of key/value
 * pairs into the map that the tracker's sendEvent takes.
 */
#include "Tracker.h"

#include <map>

#include "DataPaths.h"
#include "File.h"
#include "SQLiteHandler.h"
#include "YktTracker.h"

Tracker::Tracker()
{
    // Fills dataPath when it is still empty, before the folder is made and the database path is
    // built from it.
    if (dataPath.empty())
        initDataPaths();
    File::ensureDirectory(dataPath);
    // No uploader: the library's own, on its collector address (empty unless set).
    m_tracker = std::make_unique<YktTracker>(new SQLiteHandler(dataPath + "lirna-tracking.db"), nullptr);
}

Tracker::~Tracker() = default;

void Tracker::sendEvent(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::map<std::string, std::string> map;
    // A later pair overwrites an earlier one with the same key, so ("a","1"),("a","2") sends a=2.
    for (const auto& [key, value] : variables)
        map[key] = value;
    m_tracker->sendEvent(YktTracker::ServiceEngine, name.c_str(), map);
}

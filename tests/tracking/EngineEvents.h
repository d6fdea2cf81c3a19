#pragma once

#include <string>

#include "DataPaths.h"
#include "Tracker.h"
#include "TrackingDb.h"

// For engine tests that read the analytics database: waits until the engine's tracker
// (when there is one) has stored every event sent so far.
inline bool waitEngineEventsStored()
{
    Tracker* tracker = Tracker::peekInstance();
    return !tracker || TrackingDb::waitStored(*tracker->getTracker());
}

// The engine's analytics database, where its tracker keeps it. With no data folder set
// yet it is the one the tracker would choose: a reader must not make a new database in
// the working directory.
inline std::string engineEventsFile()
{
    if (dataPath.empty())
        initDataPaths();
    return dataPath + "lirna-tracking.db";
}

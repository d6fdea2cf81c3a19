#pragma once

#include "Tracker.h"
#include "TrackingDb.h"

// For engine tests that read the analytics database: waits until the engine's tracker
// (when there is one) has stored every event sent so far.
inline bool waitEngineEventsStored()
{
    Tracker* tracker = Tracker::peekInstance();
    return !tracker || TrackingDb::waitStored(*tracker->getTracker());
}

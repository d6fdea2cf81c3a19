#pragma once

#include "TamskenFacade.h"

// The seven start calls that the plug-in's engine thread makes, then the run loop;
// returns run's result. For tests and tools that link the engine.
inline int startAndRunEngine(TamskenFacade& facade)
{
    facade.initTracking();
    facade.init();
    facade.initDownloadManager();
    facade.initSearchManager();
    facade.initShareManager();
    facade.initUploadManager();
    return facade.run();
}

inline int startAndRunEngine()
{
    TamskenFacade facade(0, nullptr);
    return startAndRunEngine(facade);
}

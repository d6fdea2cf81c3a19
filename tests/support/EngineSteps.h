#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "File.h"
#include "TamskenFacade.h"
#include "WaitFor.h"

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

// The engine of an EngineProcess child: runs on `dataHome` and, once it runs, writes
// "<api port> <token>" to api.txt in its data folder, whole (renamed into place).
inline int runEngineWritingApi(const std::string& dataHome)
{
    TamskenFacade facade(0, nullptr);
    std::thread reporter([&facade, folder = dataHome + "/tamsken/"] {
        using namespace std::chrono_literals;
        if (!waitFor([&] { return facade.isRunning(); }, 120s))
            return;
        const std::string text = std::to_string(facade.getHttpPort()) + " " + facade.getAuthToken();
        File out(folder + "api.txt.new", File::Write, File::Open | File::Create | File::Truncate);
        out.write(text.data(), text.size());
        out.close();
        File::renameFile(folder + "api.txt.new", folder + "api.txt");
    });
    const int result = startAndRunEngine(facade);
    reporter.join();
    return result;
}

#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The engine's public entry: a stateless object through which the plug-in drives the
// engine. Every call gets the engine object, creating it when there is none. The seven
// start calls are made in order by one thread (the engine thread); run() blocks for the
// engine's whole life and deletes the engine object when its loop has ended. A start call
// that throws deletes the engine object first, with nothing of it left started.
class TamskenFacade
{
public:
    TamskenFacade(int argc = 0, char** argv = nullptr);

    void initTracking();
    void init();
    void initDownloadManager();
    void initSearchManager();
    void initShareManager();
    void initUploadManager();
    int run();

    // From any thread.
    void stop();

    enum class StartStep { Tracking, Clients, DownloadManager, SearchManager, ShareManager, UploadManager };
    // Tests: called at the end of each start step; one that throws makes the step fail.
    using StepCheck = std::function<void(StartStep)>;
    static void setStepCheck(StepCheck check);
    bool isRunning();
    uint16_t getHttpPort();
    std::string getAuthToken();
};

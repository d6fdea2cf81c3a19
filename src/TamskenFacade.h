#pragma once

#include <cstdint>
#include <string>

// The engine's public entry: a stateless object through which the plug-in drives the
// engine. Every call gets the engine object, creating it when there is none. The seven
// start calls are made in order by one thread (the engine thread); run() blocks for the
// engine's whole life and deletes the engine object when its loop has ended.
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
    bool isRunning();
    uint16_t getHttpPort();
    std::string getAuthToken();
};

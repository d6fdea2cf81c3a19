#include "TamskenFacade.h"

#include <shared_mutex>

#include "Tamsken.h"

namespace
{
// Facade calls share the engine object; the end of run() deletes it exclusively, so no
// call on another thread can use an engine object that is being deleted.
std::shared_mutex& engineLifetime()
{
    static std::shared_mutex m;
    return m;
}

using SharedUse = std::shared_lock<std::shared_mutex>;
} // namespace

TamskenFacade::TamskenFacade(int argc, char** argv)
{
    if (argc > 1 && argv) {
        SharedUse use(engineLifetime());
        Tamsken::getInstance()->parseArguments(argc, argv);
    }
}

void TamskenFacade::initTracking()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->initTracking();
}

void TamskenFacade::init()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->init();
}

void TamskenFacade::initDownloadManager()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->initDownloadManager();
}

void TamskenFacade::initSearchManager()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->initSearchManager();
}

void TamskenFacade::initShareManager()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->initShareManager();
}

void TamskenFacade::initUploadManager()
{
    SharedUse use(engineLifetime());
    Tamsken::getInstance()->initUploadManager();
}

int TamskenFacade::run()
{
    Tamsken* engine;
    {
        SharedUse use(engineLifetime());
        engine = Tamsken::getInstance();
    }
    // The engine thread alone deletes the engine object, so it may run it unlocked.
    const int result = engine->run();
    std::unique_lock<std::shared_mutex> exclusive(engineLifetime());
    Tamsken::destroyInstance();
    return result;
}

void TamskenFacade::stop()
{
    // Stopping never makes an engine object: with none there is nothing to stop.
    SharedUse use(engineLifetime());
    if (Tamsken* engine = Tamsken::peekInstance())
        engine->stop();
}

bool TamskenFacade::isRunning()
{
    SharedUse use(engineLifetime());
    return Tamsken::getInstance()->isRunning();
}

uint16_t TamskenFacade::getHttpPort()
{
    SharedUse use(engineLifetime());
    return Tamsken::getInstance()->getHttpPort();
}

std::string TamskenFacade::getAuthToken()
{
    SharedUse use(engineLifetime());
    return Tamsken::getInstance()->getAuthToken();
}

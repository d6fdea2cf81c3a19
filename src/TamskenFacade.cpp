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

TamskenFacade::StepCheck& stepCheck()
{
    static TamskenFacade::StepCheck check;
    return check;
}

// A start step that throws leaves no half-started engine behind: what the steps started
// is stopped, the clients leave the registry with the engine object, and the next start
// makes a fresh object. The exception goes on to the caller.
template <class Step>
void startStep(TamskenFacade::StartStep which, Step step)
{
    try {
        SharedUse use(engineLifetime());
        step(*Tamsken::getInstance());
        if (stepCheck())
            stepCheck()(which);
    } catch (...) {
        {
            SharedUse use(engineLifetime());
            if (Tamsken* engine = Tamsken::peekInstance())
                engine->abandonStart();
        }
        std::unique_lock<std::shared_mutex> exclusive(engineLifetime());
        Tamsken::destroyInstance();
        throw;
    }
}
} // namespace

void TamskenFacade::setStepCheck(StepCheck check)
{
    stepCheck() = std::move(check);
}

TamskenFacade::TamskenFacade(int argc, char** argv)
{
    if (argc > 1 && argv) {
        SharedUse use(engineLifetime());
        Tamsken::getInstance()->parseArguments(argc, argv);
    }
}

void TamskenFacade::initTracking()
{
    startStep(StartStep::Tracking, [](Tamsken& engine) { engine.initTracking(); });
}

void TamskenFacade::init()
{
    startStep(StartStep::Clients, [](Tamsken& engine) { engine.init(); });
}

void TamskenFacade::initDownloadManager()
{
    startStep(StartStep::DownloadManager, [](Tamsken& engine) { engine.initDownloadManager(); });
}

void TamskenFacade::initSearchManager()
{
    startStep(StartStep::SearchManager, [](Tamsken& engine) { engine.initSearchManager(); });
}

void TamskenFacade::initShareManager()
{
    startStep(StartStep::ShareManager, [](Tamsken& engine) { engine.initShareManager(); });
}

void TamskenFacade::initUploadManager()
{
    startStep(StartStep::UploadManager, [](Tamsken& engine) { engine.initUploadManager(); });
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

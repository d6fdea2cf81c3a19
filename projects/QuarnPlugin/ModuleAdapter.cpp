#include "ModuleAdapter.h"

#include <mutex>

#include "TamskenAdapter.h"
#include "WorkerThreads.h"

namespace
{
std::mutex moduleMutex;
std::shared_ptr<TamskenAdapter> moduleAdapter = std::make_shared<TamskenAdapter>();

// Destroyed before moduleAdapter (reverse order of definition): a host that never calls
// NP_Shutdown still gets its engine stopped and saved when the library's statics go.
struct ModuleGuard
{
    ~ModuleGuard() { releaseModuleAdapter(); }
} moduleGuard;
} // namespace

std::shared_ptr<TamskenAdapter> getModuleAdapter()
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    return moduleAdapter;
}

void ensureModuleAdapter()
{
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (!moduleAdapter)
        moduleAdapter = std::make_shared<TamskenAdapter>();
}

void releaseModuleAdapter()
{
    WorkerThreads::instance().stopAll();
    std::shared_ptr<TamskenAdapter> released;
    {
        std::lock_guard<std::mutex> lock(moduleMutex);
        released.swap(moduleAdapter);
    }
    // The destructor stops the engine outside the lock: its statuses come back through
    // listeners that may look the adapter up.
    released.reset();
}

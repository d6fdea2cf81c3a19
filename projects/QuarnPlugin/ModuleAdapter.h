#pragma once

#include <memory>

class TamskenAdapter;

// moduleAdapter, the module's one TamskenAdapter: made when the library loads, released
// at global de-initialisation, on the Qt host's quit hook, or when the library's statics
// are destroyed, whichever comes first; made again when the framework initialises anew.
std::shared_ptr<TamskenAdapter> getModuleAdapter();
void ensureModuleAdapter();
// Ends the workers first (they use the adapter), then stops the engine and joins its thread.
void releaseModuleAdapter();

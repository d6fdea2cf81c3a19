#include "CurlLibrary.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace
{
// The run-time name of libcurl 7 and 8 (the same ABI).
constexpr const char* LibraryName = "libcurl.so.4";

std::string& errorText()
{
    static auto* text = new std::string;
    return *text;
}

template <class Function>
bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        errorText() = std::string("libcurl without ") + name;
    return function != nullptr;
}

const CurlLibrary* open()
{
    // Local symbols: the host process may carry a libcurl or an OpenSSL of its own.
    void* library = dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        errorText() = reason ? reason : "cannot open libcurl";
        return nullptr;
    }
    auto curl = std::make_unique<CurlLibrary>();
    decltype(&curl_global_init) globalInit = nullptr;
    const bool complete = resolve(library, "curl_global_init", globalInit)
                          && resolve(library, "curl_easy_init", curl->easyInit)
                          && resolve(library, "curl_easy_cleanup", curl->easyCleanup)
                          && resolve(library, "curl_easy_setopt", curl->easySetopt)
                          && resolve(library, "curl_easy_perform", curl->easyPerform)
                          && resolve(library, "curl_easy_getinfo", curl->easyGetinfo)
                          && resolve(library, "curl_easy_strerror", curl->easyStrerror);
    if (!complete)
        return nullptr;
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        errorText() = "curl_global_init failed";
        return nullptr;
    }
    // Never freed: the tracker's I/O thread may still use it while the process exits.
    return curl.release();
}
} // namespace

const CurlLibrary* CurlLibrary::get()
{
    static std::once_flag once;
    static const CurlLibrary* library = nullptr;
    std::call_once(once, [] { library = open(); });
    return library;
}

std::string CurlLibrary::error()
{
    get();
    return errorText();
}

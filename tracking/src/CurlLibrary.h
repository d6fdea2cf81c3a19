#pragma once

#include <string>

#include <curl/curl.h>

// libcurl, opened when the first collector address is set. Linked into the program it
// would load its whole web stack (two TLS libraries, Kerberos, LDAP, SSH, RTMP) with
// their start-up work into every engine, about 7 MB resident, while most engines have
// no collector and never send a request.
struct CurlLibrary
{
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;

    // Opened and set up (curl_global_init) once for the process, on the first caller's
    // thread, and never closed; null when it cannot be opened (`error` then says why).
    static const CurlLibrary* get();
    static std::string error();
};

#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DataPaths.h"

// A private data folder (and its "Incomplete/") for the targets that read the engine's
// stored files: the engine's paths point into it for the whole run, and it is removed
// when the run ends.
class FuzzFolder
{
public:
    FuzzFolder()
    {
        // In memory where there is a tmpfs: the analytics queue commits one event per load.
        char inMemory[] = "/dev/shm/quarn-fuzz-XXXXXX";
        char onDisk[] = "/tmp/quarn-fuzz-XXXXXX";
        const char* name = mkdtemp(inMemory);
        if (!name)
            name = mkdtemp(onDisk);
        if (!name)
            std::abort();
        m_root = name;
        dataPath = m_root + "/";
        incompletePath = dataPath + "Incomplete/";
        std::filesystem::create_directories(incompletePath);
    }
    ~FuzzFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    FuzzFolder(const FuzzFolder&) = delete;
    FuzzFolder& operator=(const FuzzFolder&) = delete;

    // Replaces the file (a path inside the folder) with the bytes.
    static void write(const std::string& path, const uint8_t* data, size_t size)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            std::abort();
    }

    // Loading a list of downloads makes their data files where the list says: an input
    // that names a path ("/", "..") is skipped. Entities and odd markup still get some
    // through (a relative name lands in the root folder), so scripts/fuzz.sh also runs
    // each target as an unprivileged user in a scratch folder.
    static bool staysInside(const uint8_t* data, size_t size)
    {
        std::string text(reinterpret_cast<const char*>(data), size);
        for (const char* tag : {"</", "/>"}) {
            for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
                text.replace(at, 2, "  ");
        }
        return text.find('/') == std::string::npos && text.find("..") == std::string::npos;
    }

    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Singleton.h"

// The engine's configuration: text, 32-bit and 64-bit keys, each with a built-in default
// and a flag that says whether it has a value of its own; kept in conf.xml. Read from the
// engine and share threads, written from the engine thread: every access takes the lock.
//
// A key's enum value is its index in the key table (each group is closed by a marker,
// hence the gaps at 8 and 26); keys are read and written in that order.
class Settings : public Singleton<Settings>
{
public:
    enum class StrSetting {
        BindAddress = 0,
        HubHost,
        PortCheckerHost,
        Nick,
        ConnectionMode,
        ExternalIp,
        DownloadDirectory,
        // Base address of the analytics collector ("http://host:port"); empty sends nothing.
        AnalyticsCollector,
    };
    enum class IntSetting {
        HTTPPort = 9,
        TCPPort,
        UDPPort,
        HubPort,
        PortCheckerPort,
        DownloadSlots,
        DownloadMaxChunkSize,
        DownloadMinChunkSize,
        DownloadBufferSize,
        UploadSlots,
        SearchTimeout,
        AutoSearchInterval,
        MinSearchInterval,
        EnableSendFilelist,
        IgnoreShareHidden,
        IgnoreShareSystem,
        DoNotShareDownloaded,
    };
    enum class Int64Setting {
        DownloadSpeed = 27,
        UploadSpeed,
    };

    // The key's own value when it is set, else its default. The default of
    // DownloadDirectory is dataPath + "Downloads/".
    std::string get(StrSetting key) const;
    int32_t get(IntSetting key) const;
    int64_t get(Int64Setting key) const;

    // Stores the value and marks the key set; an empty text unsets a text key, so its
    // default applies again.
    void set(StrSetting key, const std::string& value);
    void set(IntSetting key, int32_t value);
    void set(Int64Setting key, int64_t value);

    bool isSet(StrSetting key) const;
    bool isSet(IntSetting key) const;
    bool isSet(Int64Setting key) const;

    // The key's name in conf.xml ("UploadSlots").
    static const char* getName(StrSetting key);
    static const char* getName(IntSetting key);
    static const char* getName(Int64Setting key);

    // The path given with "-c" when there is one, else dataPath + "conf.xml".
    std::string getConfigPath() const;
    void setConfigPath(const std::string& path);

    // Reads conf.xml; keys the file does not hold keep their values. A missing or broken
    // file is logged and changes nothing.
    void load(const std::string& path);
    // Writes the set keys to path + ".tmp", syncs it and renames it over `path`, so a
    // crash leaves either the old or the new file. False (logged) when that fails.
    bool save(const std::string& path);
    bool save() { return save(getConfigPath()); }

private:
    friend class Singleton<Settings>;
    Settings();

    static constexpr int StrCount = 8;
    static constexpr int IntCount = 17;
    static constexpr int Int64Count = 2;
    static constexpr int StrFirst = 0;
    static constexpr int IntFirst = 9;
    static constexpr int Int64First = 27;
    static constexpr int KeyIndexes = 29;

    struct Values
    {
        std::string str[StrCount];
        int32_t ints[IntCount] = {};
        int64_t int64s[Int64Count] = {};
        bool isSet[KeyIndexes] = {};
    };

    // These expect m_mutex to be held.
    std::string getLocked(StrSetting key) const;
    void setLocked(StrSetting key, const std::string& value);
    std::string buildDocument() const;

    mutable std::mutex m_mutex;
    std::mutex m_saveMutex;   // one writer of the ".tmp" file at a time
    std::string m_configPath;
    Values m_values;
    Values m_defaults;
};

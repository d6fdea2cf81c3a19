/*
 * Holds the engine's configuration: string, 32-bit and 64-bit keys, each with a built-in default
 * and an optional user value, all guarded by one mutex. The public get, set and isSet calls take
 * the lock and delegate to the Locked helpers, which assume it is held. load() parses an XML file,
 * copies in the keys it finds, then normalises the download folder and connection mode. save()
 * snapshots the user values into XML under the lock and writes them outside it through a temporary
 * file. Only keys marked set are ever saved, so defaults can change without touching stored files.
 */
#include "Settings.h"

#include <cerrno>

#include "Conversions.h"
#include "DataPaths.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"

namespace
{
// The key table: a key's index here is its enum value; "SENTRY" closes each group.
const char* const settingTags[] = {
    "BindAddress", "HubHost", "PortCheckerHost", "Nick", "ConnectionMode", "ExternalIp",
    "DownloadDirectory", "AnalyticsCollector", "SENTRY",
    "HTTPPort", "TCPPort", "UDPPort", "HubPort", "PortCheckerPort", "DownloadSlots",
    "DownloadMaxChunkSize", "DownloadMinChunkSize", "DownloadBufferSize", "UploadSlots",
    "SearchTimeout", "AutoSearchInterval", "MinSearchInterval", "EnableSendFilelist",
    "IgnoreShareHidden", "IgnoreShareSystem", "DoNotShareDownloaded", "SENTRY",
    "DownloadSpeed", "UploadSpeed", "SENTRY",
};
// Eight string, seventeen int and two int64 names plus three sentries give 30 entries; adding or
// dropping a name without updating this count stops the build.
static_assert(sizeof(settingTags) / sizeof(settingTags[0]) == 30);

// Turns any of the three setting enums into its position in settingTags, which also indexes isSet;
// the typed value arrays subtract their group's First offset.
template <class Key>
int indexOf(Key key)
{
    return static_cast<int>(key);
}

// A short write is treated as a full disk and thrown as ENOSPC, so save() stops before the rename
// and reports failure.
void writeAll(File& file, const std::string& text)
{
    if (file.write(text.data(), text.size()) != text.size())
        throw FileException(systemErrorText(ENOSPC), ENOSPC);
}
} // namespace

Settings::Settings()
{
    using S = StrSetting;
    using I = IntSetting;
    const std::pair<StrSetting, const char*> strDefaults[] = {
        {S::BindAddress, "0.0.0.0"},
        // Nothing leaves the machine unless the user configures a server.
        {S::HubHost, "localhost"},
        {S::PortCheckerHost, "localhost"},
        {S::ConnectionMode, "auto"},
    };
    // Defaults are stored by offset within their group, e.g. HubHost at table index 1 goes to
    // str[1 - StrFirst].
    for (const auto& [key, value] : strDefaults)
        m_defaults.str[indexOf(key) - StrFirst] = value;

    const std::pair<IntSetting, int32_t> intDefaults[] = {
        {I::HubPort, 411},
        {I::PortCheckerPort, 80},
        {I::DownloadSlots, 30},
        {I::DownloadMaxChunkSize, 4194304},
        {I::DownloadMinChunkSize, 49152},
        {I::DownloadBufferSize, 52428800},
        {I::UploadSlots, 30},
        {I::SearchTimeout, 10},
        {I::AutoSearchInterval, 600},
        {I::MinSearchInterval, 15},
        {I::EnableSendFilelist, 1},
        {I::IgnoreShareHidden, 1},
        {I::IgnoreShareSystem, 1},
    };
    for (const auto& [key, value] : intDefaults)
        m_defaults.ints[indexOf(key) - IntFirst] = value;
}

// Precedence is the user's value, then for DownloadDirectory a folder under dataPath computed on
// each call, then the built-in default.
std::string Settings::getLocked(StrSetting key) const
{
    const int i = indexOf(key);
    if (m_values.isSet[i])
        return m_values.str[i - StrFirst];
    // The data folder is set by the engine object, which may come after this object.
    if (key == StrSetting::DownloadDirectory)
        return dataPath + "Downloads/";
    return m_defaults.str[i - StrFirst];
}

void Settings::setLocked(StrSetting key, const std::string& value)
{
    const int i = indexOf(key);
    m_values.str[i - StrFirst] = value;
    // An empty string clears the set flag, so the key falls back to its default and is left out of
    // save().
    m_values.isSet[i] = !value.empty();
}

std::string Settings::get(StrSetting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return getLocked(key);
}

int32_t Settings::get(IntSetting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int i = indexOf(key);
    return m_values.isSet[i] ? m_values.ints[i - IntFirst] : m_defaults.ints[i - IntFirst];
}

int64_t Settings::get(Int64Setting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int i = indexOf(key);
    return m_values.isSet[i] ? m_values.int64s[i - Int64First] : m_defaults.int64s[i - Int64First];
}

void Settings::set(StrSetting key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    setLocked(key, value);
}

void Settings::set(IntSetting key, int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int i = indexOf(key);
    m_values.ints[i - IntFirst] = value;
    m_values.isSet[i] = true;
}

void Settings::set(Int64Setting key, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int i = indexOf(key);
    m_values.int64s[i - Int64First] = value;
    m_values.isSet[i] = true;
}

bool Settings::isSet(StrSetting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.isSet[indexOf(key)];
}

bool Settings::isSet(IntSetting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.isSet[indexOf(key)];
}

bool Settings::isSet(Int64Setting key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.isSet[indexOf(key)];
}

const char* Settings::getName(StrSetting key)
{
    return settingTags[indexOf(key)];
}

const char* Settings::getName(IntSetting key)
{
    return settingTags[indexOf(key)];
}

const char* Settings::getName(Int64Setting key)
{
    return settingTags[indexOf(key)];
}

std::string Settings::getConfigPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configPath.empty() ? dataPath + "conf.xml" : m_configPath;
}

void Settings::setConfigPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configPath = path;
}

void Settings::load(const std::string& path)
{
    LOG_TRACE("Config file is \"" << path << "\"");
    try {
        // Read and parse before taking the lock: a broken file changes nothing.
        SimpleXML xml;
        {
            File file(path, File::Read, File::Open, File::RegularOnly);
            xml.fromXML(file.readAll());
        }

        std::lock_guard<std::mutex> lock(m_mutex);
        // Steps into the root element, whatever its name; a file without a Settings child still
        // gets the fix-ups below.
        xml.stepIn();
        if (xml.findChild("Settings")) {
            xml.stepIn();
            // Each key is looked for from the first child: the first element of its name counts.
            for (int i = StrFirst; i < StrFirst + StrCount; ++i) {
                xml.resetCurrentChild();
                if (xml.findChild(settingTags[i]))
                    setLocked(static_cast<StrSetting>(i), xml.getChildData());
            }
            for (int i = IntFirst; i < IntFirst + IntCount; ++i) {
                xml.resetCurrentChild();
                if (!xml.findChild(settingTags[i]))
                    continue;
                int32_t value = toInt(xml.getChildData());
                // Zero or negative upload slots become 1, e.g. a stored -5 loads as 1.
                if (static_cast<IntSetting>(i) == IntSetting::UploadSlots && value <= 0)
                    value = 1;
                m_values.ints[i - IntFirst] = value;
                m_values.isSet[i] = true;
            }
            for (int i = Int64First; i < Int64First + Int64Count; ++i) {
                xml.resetCurrentChild();
                if (!xml.findChild(settingTags[i]))
                    continue;
                m_values.int64s[i - Int64First] = toInt64(xml.getChildData());
                m_values.isSet[i] = true;
            }
        }

        // Guarantees a trailing slash: a stored "/srv/files" becomes "/srv/files/"; the computed
        // default already ends in one and stays unset.
        const std::string directory = getLocked(StrSetting::DownloadDirectory);
        if (directory.empty() || directory.back() != '/')
            setLocked(StrSetting::DownloadDirectory, directory + '/');

        // Only a user value is checked: an unknown mode, or "active" without an ExternalIp, is
        // replaced by "auto", which is then stored as a set value and saved.
        if (m_values.isSet[indexOf(StrSetting::ConnectionMode)]) {
            const std::string mode = getLocked(StrSetting::ConnectionMode);
            const bool known = mode == "active" || mode == "passive" || mode == "auto";
            if (!known || (mode == "active" && !m_values.isSet[indexOf(StrSetting::ExternalIp)]))
                setLocked(StrSetting::ConnectionMode, "auto");
        }
    } catch (const Exception& e) {
        LOG_ERROR(e.getError());
    }
}

// Expects m_mutex held by the caller; writes only keys marked set, each tagged with its type,
// under a Tamsken root and a Settings element.
std::string Settings::buildDocument() const
{
    SimpleXML xml;
    xml.addTag("Tamsken");
    xml.stepIn();
    xml.addTag("Settings");
    xml.stepIn();
    for (int i = StrFirst; i < StrFirst + StrCount; ++i) {
        if (!m_values.isSet[i])
            continue;
        xml.addTag(settingTags[i], m_values.str[i - StrFirst]);
        xml.addChildAttrib("type", "string");
    }
    for (int i = IntFirst; i < IntFirst + IntCount; ++i) {
        if (!m_values.isSet[i])
            continue;
        xml.addTag(settingTags[i], toString(m_values.ints[i - IntFirst]));
        xml.addChildAttrib("type", "int");
    }
    for (int i = Int64First; i < Int64First + Int64Count; ++i) {
        if (!m_values.isSet[i])
            continue;
        xml.addTag(settingTags[i], toString(m_values.int64s[i - Int64First]));
        xml.addChildAttrib("type", "int64");
    }
    xml.stepOut();
    xml.stepOut();
    return xml.toXML();
}

bool Settings::save(const std::string& path)
{
    // Serialises whole saves so two callers never write the same .tmp file at once; m_mutex is
    // held only while building the text, so readers are not blocked by disk I/O.
    std::lock_guard<std::mutex> saveLock(m_saveMutex);
    std::string document;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        document = buildDocument();
    }
    // The old conf.xml stays until the new one is complete on disk: rename(2) replaces
    // it atomically, so a crash at any point leaves one whole file.
    const std::string tmpPath = path + ".tmp";
    try {
        // Truncate discards a leftover temporary file from an interrupted earlier save.
        File file(tmpPath, File::Write, File::Create | File::Truncate);
        writeAll(file, xmlHeader);
        writeAll(file, document);
        file.flush();
        // close() can report a write error that earlier calls did not, so it must succeed before
        // the rename.
        if (file.close() != 0)
            throw FileException(systemErrorText(errno), errno);
        File::renameFile(tmpPath, path);
        return true;
    } catch (const FileException& e) {
        // On failure the file at path keeps its old contents and the caller gets false; the
        // temporary file is left behind.
        LOG_WARN("Settings::save " << e.getError());
        return false;
    }
}

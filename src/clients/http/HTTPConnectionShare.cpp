// The folder browser, share and settings routes of HTTPConnection.

#include "clients/http/HTTPConnection.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "Conversions.h"
#include "File.h"
#include "Log.h"
#include "Path.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/dc/DCClient.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "share/ShareManager.h"

namespace
{
using S = Settings::StrSetting;
using I = Settings::IntSetting;
using L = Settings::Int64Setting;

// The settings the API exposes, in the order of its answers.
struct ApiSetting
{
    enum class Kind { Text, Int, Int64, Flag };
    const char* element;
    Kind kind;
    int key;   // the Settings enum value of its kind
    // The numbers a number kind takes; anything else is refused.
    int64_t least = 0;
    int64_t most = 0;
};

constexpr int64_t MaxInt32 = std::numeric_limits<int32_t>::max();
constexpr int64_t MaxInt64 = std::numeric_limits<int64_t>::max();

constexpr ApiSetting ApiSettings[] = {
    {"DownloadDirectory", ApiSetting::Kind::Text, static_cast<int>(S::DownloadDirectory)},
    {"TCPPort", ApiSetting::Kind::Int, static_cast<int>(I::TCPPort), 0, 65535},
    {"UDPPort", ApiSetting::Kind::Int, static_cast<int>(I::UDPPort), 0, 65535},
    // 0 download slots is no limit; fewer than one upload slot reads back as one.
    {"DownloadSlots", ApiSetting::Kind::Int, static_cast<int>(I::DownloadSlots), 0, MaxInt32},
    {"UploadSlots", ApiSetting::Kind::Int, static_cast<int>(I::UploadSlots), 1, MaxInt32},
    {"DownloadSpeedLimit", ApiSetting::Kind::Int64, static_cast<int>(L::DownloadSpeed), 0, MaxInt64},
    {"UploadSpeedLimit", ApiSetting::Kind::Int64, static_cast<int>(L::UploadSpeed), 0, MaxInt64},
    {"IgnoreShareHidden", ApiSetting::Kind::Flag, static_cast<int>(I::IgnoreShareHidden)},
    {"IgnoreShareSystem", ApiSetting::Kind::Flag, static_cast<int>(I::IgnoreShareSystem)},
    {"DoNotShareDownloaded", ApiSetting::Kind::Flag, static_cast<int>(I::DoNotShareDownloaded)},
};

// Plain decimal digits within the setting's range; no sign, no blanks, no overflow.
std::optional<int64_t> numberInRange(const ApiSetting& setting, const std::string& text)
{
    const std::optional<uint64_t> value = parseDigits(text, static_cast<uint64_t>(setting.most));
    if (!value || static_cast<int64_t>(*value) < setting.least)
        return std::nullopt;
    return static_cast<int64_t>(*value);
}

const ApiSetting* findApiSetting(const std::string& element)
{
    for (const ApiSetting& setting : ApiSettings) {
        if (element == setting.element)
            return &setting;
    }
    return nullptr;
}

std::string settingText(const ApiSetting& setting)
{
    const Settings* settings = Settings::getInstance();
    switch (setting.kind) {
    case ApiSetting::Kind::Text:
        return settings->get(static_cast<S>(setting.key));
    case ApiSetting::Kind::Int:
        return toString(settings->get(static_cast<I>(setting.key)));
    case ApiSetting::Kind::Int64:
        return toString(settings->get(static_cast<L>(setting.key)));
    case ApiSetting::Kind::Flag:
        return settings->get(static_cast<I>(setting.key)) != 0 ? "true" : "false";
    }
    return std::string();
}

std::string asciiLower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An embedded NUL ends the text early for every system call.
bool hasNul(const std::string& path)
{
    return path.find('\0') != std::string::npos;
}

// "." or ".." as a component: the folder would be stored under a second spelling, past
// the checks for names and folders already in use.
bool hasDotComponent(const std::string& path)
{
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(begin, end - begin);
        if (component == "." || component == "..")
            return true;
        begin = end + 1;
    }
    return false;
}

// A folder or file the API may store: absolute (a relative one would hang on the
// working directory of whatever process hosts the engine), in one plain spelling.
bool isPlainAbsolutePath(const std::string& path)
{
    return !path.empty() && path[0] == '/' && !hasNul(path) && !hasDotComponent(path);
}

// A share name is the first component of every tree path below it: no separator, no
// "." or "..", no control bytes (they break file lists and search answers).
bool isPlainShareName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/')
            return false;
    }
    return true;
}

template <typename T>
T* requireClient(const char* name)
{
    ClientBase* client = ClientManager::getInstance()->getClient(name);
    ASSERT(client);
    return static_cast<T*>(client);
}

// The peer listener or the UDP client moves to the port: the port now open, or none when
// the answer is decided already (the same port: 200 and nothing to save; no port: 500).
template <typename Listener>
std::optional<uint16_t> moveListener(Listener* listener, uint16_t port, HTTPRequest* request)
{
    const uint16_t old = listener->getPort();
    if (old == port) {
        request->status.set(HTTPStatusCode::OK);
        return std::nullopt;
    }
    if (!listener->listen(port)) {
        request->status.set(HTTPStatusCode::InternalServerError);
        return std::nullopt;
    }
    const uint16_t opened = listener->getPort();
    if (port != 0 && opened != port) {
        // Taken: the listener fell back to some other port. It goes back to where it was
        // and nothing changes.
        LOG_WARN("Port " << port << " cannot be opened; staying on " << old);
        if (old != Listener::NoPort && !listener->listen(old))
            LOG_ERROR("Port " << old << " cannot be opened again");
        request->status.set(HTTPStatusCode::InternalServerError);
        return std::nullopt;
    }
    return opened;
}
} // namespace

std::string HTTPConnection::attributeWords(uint32_t attributes)
{
    static const std::pair<uint32_t, const char*> words[] = {
        {0x80, " normal"}, {0x04, " system"}, {0x02, " hidden"}, {0x20, " archive"}, {0x01, " readonly"},
    };
    std::string text;
    for (const auto& word : words) {
        if (attributes & word.first)
            text += word.second;
    }
    return text.empty() ? text : text.substr(1);
}

std::string HTTPConnection::locationXml(const Path& folder, const std::vector<Path>& entries)
{
    SimpleXML xml;
    xml.addTag("Location");
    xml.addChildAttrib("path", folder.getNativePath());
    xml.stepIn();
    for (const Path& entry : entries) {
        if (entry.isDrive()) {
            xml.addTag("MountPoint", entry.getNativePath());
            continue;
        }
        xml.addTag(entry.isFile() ? "File" : "Dir", entry.getName());
        if (entry.isFile())
            xml.addChildAttrib("size", toString(File::getSizeOf(entry.getNativePath())));
        const uint32_t attributes = File::getAttributes(entry.getNativePath());
        const std::string words = attributes == File::InvalidAttributes ? std::string() : attributeWords(attributes);
        if (!words.empty())
            xml.addChildAttrib("attributes", words);
    }
    xml.stepOut();
    return xml.toXML(SimpleXML::ForApi);
}

// "/filesystem?path=<folder>": "Location" (attribute "path") with one "MountPoint", "Dir"
// or "File" per entry; "File" has "size", "Dir" and "File" have "attributes" when there
// are words for them. No path lists the mount points; "/" is the root folder itself, so
// the mount point "/" can be opened like any other. 404 for a missing path or a file.
void HTTPConnection::onFilesystem(Command* command, HTTPRequest* request)
{
    const std::string text = param(*command, "path");
    if (hasNul(text)) {
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    const Path folder(text, Path::Directory);
    int status = 0;
    std::vector<Path> entries;
    if (!text.empty() && folder.getPath() == "/") {
        try {
            entries = File::listDirectory(folder, "*");
        } catch (const FileException& e) {
            LOG_ERROR(e.getError());
            status = 1;
        }
    } else {
        entries = ShareManager::getInstance()->listDirectory(folder, status);
    }
    if (status != 0) {
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    setXml(request, locationXml(folder, entries));
}

// "/share", "/share/list": "Shares" with one "Share" (attribute "type": "file" or "dir")
// per root in name order, each with "Size", "Name" and "Path".
void HTTPConnection::onShareList(Command*, HTTPRequest* request)
{
    const ShareTree::FileInfoMap roots = ShareManager::getInstance()->getShareRoots();
    SimpleXML xml;
    xml.addTag("Shares");
    xml.stepIn();
    for (const auto& root : roots) {
        const FileInfo& info = root.second;
        xml.addTag("Share");
        xml.addChildAttrib("type", info.getPath().isFile() ? "file" : "dir");
        xml.stepIn();
        xml.addTag("Size", toString(static_cast<uint64_t>(info.getSize())));
        xml.addTag("Name", root.first);
        xml.addTag("Path", info.getPath().getNativePath());
        xml.stepOut();
    }
    xml.stepOut();
    setXml(request, xml.toXML(SimpleXML::ForApi));
}

// "/share/add?name=&path=[&tth=]": no body, once share.xml is stored (202 with "Saved"
// "later" when it cannot be yet: the root is shared, and the next save that reaches the
// disk stores it). 400 for a missing name or path, a TTH that
// is not one, a name with "/" or control bytes or that is "." or "..", a path that is
// not a plain absolute spelling, and a folder with a TTH; 404 for a missing path;
// 403 for a path the hidden/system settings exclude or that cannot be read; 500 when the
// size of a file cannot be read; 409 when the share refuses the name or path.
void HTTPConnection::onShareAdd(Command* command, HTTPRequest* request)
{
    const std::string name = param(*command, "name");
    const std::string text = param(*command, "path");
    const std::string tthText = param(*command, "tth");
    const TTHValue tth = tthText.empty() ? TTHValue() : TTHValue(tthText);
    // A TTH that is given must be one: it would be shared as it is.
    if (!isPlainShareName(name) || !isPlainAbsolutePath(text) || (!tthText.empty() && !tth.isValid())) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    // Checked in the spelling the share will keep: without a trailing slash.
    const std::string native = Path(text, Path::File).getNativePath();
    if (!File::exists(native)) {
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    const bool isFolder = File::isDirectory(native);
    if (isFolder && tth.isValid()) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    if (!ShareManager::isShareableAttributes(File::getAttributes(native))) {
        request->status.set(HTTPStatusCode::Forbidden);
        return;
    }
    const Path path(native, isFolder ? Path::Directory : Path::File);
    ShareManager* share = ShareManager::getInstance();
    bool added = false;
    if (tth.isValid()) {
        const int64_t size = File::getSizeOf(path.getNativePath());
        if (size == -1) {
            request->status.set(HTTPStatusCode::InternalServerError);
            return;
        }
        added = share->addSharedFile(name, path, tth, size);
    } else {
        // Proves that the share can be read before it is hashed.
        try {
            if (isFolder)
                File::listDirectory(path, "*");
            else
                File(path.getNativePath(), File::Read, File::Open, File::RegularOnly).close();
        } catch (const FileException& e) {
            LOG_DEBUG("Share refused, cannot read " << path.getNativePath() << ": " << e.getError());
            request->status.set(HTTPStatusCode::Forbidden);
            return;
        }
        added = share->addShare(name, path);
    }
    request->status.set(added ? HTTPStatusCode::OK : HTTPStatusCode::Conflict);
    if (added)
        holdUntilStored(request, [share](StoreDone done) { share->whenRootsStored(std::move(done)); });
}

// "/share/del?name=": no body, once share.xml is stored (202 with "Saved" "later" when
// it cannot be yet, as for an add); 404 for a name that is not shared.
void HTTPConnection::onShareDel(Command* command, HTTPRequest* request)
{
    ShareManager* share = ShareManager::getInstance();
    const bool removed = share->removeShare(param(*command, "name"));
    request->status.set(removed ? HTTPStatusCode::OK : HTTPStatusCode::NotFound);
    if (removed)
        holdUntilStored(request, [share](StoreDone done) { share->whenRootsStored(std::move(done)); });
}

bool HTTPConnection::isApiSetting(const std::string& name)
{
    return findApiSetting(name) != nullptr;
}

std::string HTTPConnection::settingsXml(const std::string& only)
{
    SimpleXML xml;
    xml.addTag("Settings");
    xml.stepIn();
    for (const ApiSetting& setting : ApiSettings) {
        if (only.empty() || only == setting.element)
            xml.addTag(setting.element, settingText(setting));
    }
    xml.stepOut();
    return xml.toXML(SimpleXML::ForApi);
}

// "/settings", "/settings/list": "Settings" with DownloadDirectory, TCPPort, UDPPort,
// DownloadSlots, UploadSlots, DownloadSpeedLimit, UploadSpeedLimit, IgnoreShareHidden,
// IgnoreShareSystem, DoNotShareDownloaded (flags as "true"/"false").
void HTTPConnection::onSettingsList(Command*, HTTPRequest* request)
{
    LOG_TRACE("list invoked");
    setXml(request, settingsXml());
}

// "/settings/get?name=": "Settings" with that one element; 400 for any other name.
void HTTPConnection::onSettingsGet(Command* command, HTTPRequest* request)
{
    const std::string name = param(*command, "name");
    if (!isApiSetting(name)) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    setXml(request, settingsXml(name));
}

void HTTPConnection::saveSettings(HTTPRequest* request)
{
    if (Settings::getInstance()->save()) {
        request->status.set(HTTPStatusCode::OK);
        return;
    }
    LOG_ERROR("Save config file failed");
    request->status.set(HTTPStatusCode::InternalServerError);
}

// The peer listener or the UDP socket moves to the port; mapping and port check follow
// the port actually opened, which is another one when the asked one was taken.
void HTTPConnection::setListenPort(HTTPRequest* request, const std::string& name, int32_t port)
{
    const bool tcp = name == "TCPPort";
    auto* hub = requireClient<HubClient>("HubClient");
    auto* checker = requireClient<PortChecker>("PortChecker");
    const auto wanted = static_cast<uint16_t>(port);
    const std::optional<uint16_t> opened = tcp ? moveListener(requireClient<DCClient>("DCClient"), wanted, request)
                                               : moveListener(requireClient<UDPClient>("UDPClient"), wanted, request);
    if (!opened)
        return;
    // Only "auto" detects again; in the fixed modes nothing would ever decide, and the
    // hub session would stop sending $MyINFO.
    if (Settings::getInstance()->get(S::ConnectionMode) == "auto")
        hub->setMode(HubClient::Detecting);
    if (tcp) {
        hub->mapTcpPort(*opened);
        checker->addTcpPort(*opened);
        Settings::getInstance()->set(I::TCPPort, port);
    } else {
        hub->mapUdpPort(*opened);
        checker->addUdpPort(*opened);
        Settings::getInstance()->set(I::UDPPort, port);
    }
    saveSettings(request);
}

// "/settings/set?name=&value=": no body. 400 for a missing name or value or another
// name, a number that is not plain digits within the setting's range (ports 0 to 65535,
// no negative slots or limits), or a download folder that is not a plain absolute path;
// 500 when a port cannot be opened (nothing changes) or conf.xml cannot be written (the
// new value then stays in effect).
void HTTPConnection::onSettingsSet(Command* command, HTTPRequest* request)
{
    const std::string name = param(*command, "name");
    const std::string value = param(*command, "value");
    const ApiSetting* setting = findApiSetting(name);
    if (name.empty() || value.empty() || !setting) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    if (setting->kind == ApiSetting::Kind::Text && !isPlainAbsolutePath(value)) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    std::optional<int64_t> number;
    if (setting->kind == ApiSetting::Kind::Int || setting->kind == ApiSetting::Kind::Int64) {
        number = numberInRange(*setting, value);
        if (!number) {
            request->status.set(HTTPStatusCode::BadRequest);
            return;
        }
    }
    Settings* settings = Settings::getInstance();
    if (name == "TCPPort" || name == "UDPPort") {
        setListenPort(request, name, static_cast<int32_t>(*number));
        return;
    }
    switch (setting->kind) {
    case ApiSetting::Kind::Text:
        // A folder the download side creates when it needs it.
        settings->set(static_cast<S>(setting->key), Path(value, Path::Directory).getNativePath());
        break;
    case ApiSetting::Kind::Int:
        settings->set(static_cast<I>(setting->key), static_cast<int32_t>(*number));
        break;
    case ApiSetting::Kind::Int64:
        settings->set(static_cast<L>(setting->key), *number);
        break;
    case ApiSetting::Kind::Flag:
        settings->set(static_cast<I>(setting->key), asciiLower(value) == "true" ? 1 : 0);
        break;
    }
    saveSettings(request);
}

/*
 * Maps file-type numbers to their names and file extensions to types, and turns a Search into one
 * "$Search" command line. The extension table is a hash built from the static list on first lookup
 * and only read after that. typeFromName, typeName and getFileType all return or accept the same 0
 * to 10 numbers, with 0 as the fallback.
 */
#include "search/Search.h"

#include "CHash.h"
#include "Text.h"
#include "clients/dc/DCCommands.h"

namespace {

// Indexed by the FileType number, so the order must follow the enum: typeFromName returns the
// index of the matching name and typeName reads by index.
const char* const TypeNames[Search::FileTypeCount] = {
    "UNKNOWN", "ANY", "AUDIO", "ARCHIVE", "DOC", "EXE", "IMAGE", "VIDEO", "FOLDER", "TTH", "CD",
};

struct ExtensionEntry
{
    const char* extension;
    Search::FileType type;
};

// 50 extensions; folders and TTH searches have none.
const ExtensionEntry Extensions[] = {
    {".mp3", Search::FileType::Audio}, {".mp2", Search::FileType::Audio}, {".wav", Search::FileType::Audio},
    {".au", Search::FileType::Audio}, {".rm", Search::FileType::Audio}, {".mid", Search::FileType::Audio},
    {".sm", Search::FileType::Audio}, {".flac", Search::FileType::Audio}, {".aac", Search::FileType::Audio},
    {".ogg", Search::FileType::Audio}, {".wma", Search::FileType::Audio},
    {".zip", Search::FileType::Archive}, {".arj", Search::FileType::Archive}, {".rar", Search::FileType::Archive},
    {".lzh", Search::FileType::Archive}, {".gz", Search::FileType::Archive}, {".z", Search::FileType::Archive},
    {".arc", Search::FileType::Archive}, {".pak", Search::FileType::Archive}, {".7z", Search::FileType::Archive},
    {".doc", Search::FileType::Doc}, {".txt", Search::FileType::Doc}, {".wri", Search::FileType::Doc},
    {".pdf", Search::FileType::Doc}, {".ps", Search::FileType::Doc}, {".tex", Search::FileType::Doc},
    {".pm", Search::FileType::Exe}, {".exe", Search::FileType::Exe}, {".bat", Search::FileType::Exe},
    {".com", Search::FileType::Exe},
    {".gif", Search::FileType::Image}, {".jpg", Search::FileType::Image}, {".jpeg", Search::FileType::Image},
    {".bmp", Search::FileType::Image}, {".pcx", Search::FileType::Image}, {".png", Search::FileType::Image},
    {".wmf", Search::FileType::Image}, {".psd", Search::FileType::Image},
    {".mpg", Search::FileType::Video}, {".mp4", Search::FileType::Video}, {".mpeg", Search::FileType::Video},
    {".avi", Search::FileType::Video}, {".asf", Search::FileType::Video}, {".mov", Search::FileType::Video},
    {".mkv", Search::FileType::Video}, {".divx", Search::FileType::Video}, {".f4v", Search::FileType::Video},
    {".flv", Search::FileType::Video}, {".wmv", Search::FileType::Video},
    {".iso", Search::FileType::CD},
};

// Filled once, on first use from any thread (the share thread types files too), and
// only read afterwards.
struct ExtensionTable
{
    ExtensionTable()
    {
        for (const ExtensionEntry& entry : Extensions)
            hash.insert(entry.extension, entry.type);
    }
    CHash<Search::FileType> hash;
};

// A function-local static is built once, and C++ makes that first construction safe when several
// threads race to it.
const CHash<Search::FileType>& extensionTable()
{
    static const ExtensionTable table;
    return table.hash;
}

} // namespace

void Search::setSizeLimit(const std::string& mode, int64_t size)
{
    // From now on toCommand writes the "T?" form instead of "F?F?0".
    m_sizeLimited = true;
    m_sizeMode = mode;
    m_size = size;
}

// "$Search Hub:<nick> F?F?0?<type>?<query>|" (passive) or
// "$Search <ip>:<port> T?<T|F>?<size>?<type>?[TTH:]<query>|" (active, size-limited):
// T?T? means at most the size, T?F? at least. In the query "$", "|" and "&" become "_"
// and blanks "$", so no query can end the command or forge another. Nick and query go
// out in the hub's code page.
std::string Search::toCommand() const
{
    std::string line = "$Search ";
    if (m_mode == Passive)
        line += "Hub:" + Text::fromUtf8(m_nick, DCCommands::HubCharset);
    else
        line += m_ip + ":" + std::to_string(m_port);
    line += " ";
    // For example, mode "LOWER" with size 700 gives "T?T?700", and mode "UPPER" gives "T?F?700".
    if (m_sizeLimited)
        line += std::string("T?") + (m_sizeMode == "LOWER" ? "T" : "F") + "?" + std::to_string(m_size);
    else
        line += "F?F?0";
    line += "?" + std::to_string(m_type) + "?";
    // Type 9 queries carry the hash in base32, prefixed with "TTH:".
    if (m_type == static_cast<int32_t>(FileType::TTH))
        line += "TTH:";
    // A copy is escaped so m_query keeps the original text; "a b|c" becomes "a$b_c".
    std::string query = m_query;
    for (char& c : query) {
        if (c == '$' || c == '|' || c == '&')
            c = '_';
        else if (c == ' ')
            c = '$';
    }
    line += Text::fromUtf8(query, DCCommands::HubCharset);
    line += "|";
    return line;
}

int32_t Search::typeFromName(const std::string& name)
{
    // A case-sensitive linear scan over the 11 names: "VIDEO" gives 7, while "video" gives 0.
    for (int32_t type = 0; type < FileTypeCount; ++type) {
        if (name == TypeNames[type])
            return type;
    }
    return 0;
}

const char* Search::typeName(int32_t type)
{
    // Out-of-range numbers such as -1 or 11 fall back to "UNKNOWN".
    return type >= 0 && type < FileTypeCount ? TypeNames[type] : TypeNames[0];
}

int32_t Search::getFileType(const std::string& fileName)
{
    // The last dot decides: "x.tar.gz" gives ".gz", an Archive type, while a name without a dot is
    // Unknown.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return static_cast<int32_t>(FileType::Unknown);
    // Lowering lets ".MP3" match the ".mp3" entry; the dot stays part of the key.
    const std::string extension = Text::toLower(fileName.substr(dot));
    const CHash<FileType>& table = extensionTable();
    const auto it = table.find(extension.c_str());
    return static_cast<int32_t>(it == table.end() ? FileType::Unknown : it->second);
}

std::string Search::getFileTypeName(const std::string& fileName)
{
    // Follows the same extension rules but returns the name, so "song.flac" gives "AUDIO".
    return typeName(getFileType(fileName));
}

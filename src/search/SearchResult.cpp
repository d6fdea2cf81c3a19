/*
 * Converts between parsed "$SR" records and SearchResult values, and renders a result as a "$SR"
 * line. Incoming nick, path and target nick are converted from the hub's code page to UTF-8;
 * outgoing, only the path is converted back. The 0x05 byte separates the size, the slot counts'
 * tail and the target nick.
 */
#include "search/SearchResult.h"

#include "Log.h"
#include "Path.h"
#include "Text.h"
#include "clients/dc/DCCommands.h"

namespace {
// The field separator inside "$SR" lines.
constexpr char Sep = '\x05';
constexpr const char* HubCharset = DCCommands::HubCharset;
} // namespace

SearchResult SearchResult::fromSRCommand(const DCParser::SRCommand& record)
{
    SearchResult result;
    result.m_nick = Text::toUtf8(record.nick, HubCharset);
    result.m_freeSlots = static_cast<uint32_t>(record.freeSlots);
    // Goes through setPath() so that the file name is derived from the path.
    result.setPath(Text::toUtf8(record.path, HubCharset));
    result.m_targetNick = Text::toUtf8(record.targetNick, HubCharset);
    result.m_size = record.size;
    result.m_totalSlots = static_cast<uint32_t>(record.totalSlots);
    result.m_tth = TTHValue(record.tth);
    result.m_kind = record.kind;
    return result;
}

void SearchResult::setPath(const std::string& path)
{
    m_path = path;
    m_fileName = Path::lastComponent(path);
}

std::string SearchResult::toSRCommand(const std::string& nick, const std::string& hubName,
                                      const std::string& hubAddress, const std::string& targetNick) const
{
    std::string line = "$SR " + nick + " " + Text::fromUtf8(m_path, HubCharset);
    // Folders and drives carry no size part.
    if (m_kind == File)
        line += Sep + std::to_string(m_size);
    line += " " + std::to_string(m_freeSlots) + "/" + std::to_string(m_totalSlots) + Sep;
    line += m_kind == File ? "TTH:" + m_tth.toBase32() : hubName;
    line += " (" + hubAddress + ")";
    if (!targetNick.empty())
        line += Sep + targetNick;
    line += "|";
    // Strangers decide how many answers we send: a sample is enough.
    static Log::Throttle throttle;
    LOG_THROTTLED(throttle, Log::Level::Debug, Log::quote(line));
    return line;
}

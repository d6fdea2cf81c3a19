#pragma once

#include <cstdint>
#include <string>

#include "TTHValue.h"
#include "clients/dc/DCParser.h"

// One answer to a search: made from "$SR" lines that arrive by UDP or through the hub,
// and by the share to answer other users' searches. A plain value: whoever keeps one
// keeps a copy.
class SearchResult
{
public:
    // Kinds, the same numbers as Path's kinds.
    static constexpr int32_t Folder = 0;
    static constexpr int32_t File = 1;
    static constexpr int32_t Drive = 2;

    SearchResult() = default;

    // The fields of a parsed "$SR": texts from the hub's code page to UTF-8, the path
    // through setPath(), the TTH text as a TTHValue (the empty value unless it is 39
    // characters). Serves the hub connection and the UDP connection alike.
    static SearchResult fromSRCommand(const DCParser::SRCommand& record);

    // "$SR <nick> <path>[0x05<size>] <free>/<total>0x05<TTH:hash|hub name> (<hub address>)[0x05<target>]|":
    // the size part only for files, "TTH:" and the hash for files and the hub name for
    // folders and drives, the target part only with a target nick. Only the path is
    // converted to the hub's code page. Logs the line.
    std::string toSRCommand(const std::string& nick, const std::string& hubName,
                            const std::string& hubAddress, const std::string& targetNick) const;

    int32_t getKind() const { return m_kind; }
    void setKind(int32_t kind) { m_kind = kind; }
    // "Folder", "File" or "MountPoint" for answers the share builds; empty for received ones.
    const std::string& getTypeText() const { return m_typeText; }
    void setTypeText(const std::string& text) { m_typeText = text; }
    uint32_t getTotalSlots() const { return m_totalSlots; }
    void setTotalSlots(uint32_t slots) { m_totalSlots = slots; }
    uint32_t getFreeSlots() const { return m_freeSlots; }
    void setFreeSlots(uint32_t slots) { m_freeSlots = slots; }
    int64_t getSize() const { return m_size; }
    void setSize(int64_t size) { m_size = size; }
    // The empty value for folders.
    const TTHValue& getTTH() const { return m_tth; }
    void setTTH(const TTHValue& tth) { m_tth = tth; }
    // The answering client's nick.
    const std::string& getNick() const { return m_nick; }
    void setNick(const std::string& nick) { m_nick = nick; }
    // The nick a hub-relayed answer was addressed to; empty for answers that came by UDP.
    const std::string& getTargetNick() const { return m_targetNick; }
    void setTargetNick(const std::string& nick) { m_targetNick = nick; }
    // The last component of the path (after the last '/', else the last '\').
    const std::string& getFileName() const { return m_fileName; }
    const std::string& getPath() const { return m_path; }
    // Stores the path and its last component as the file name.
    void setPath(const std::string& path);
    // Set when the result joins a search whose query its file name holds.
    bool matchesQuery() const { return m_matchesQuery; }
    void setMatchesQuery(bool matches) { m_matchesQuery = matches; }

private:
    int32_t m_kind = Folder;
    std::string m_typeText;
    uint32_t m_totalSlots = 0;
    uint32_t m_freeSlots = 0;
    int64_t m_size = 0;
    TTHValue m_tth;
    std::string m_nick;
    std::string m_targetNick;
    std::string m_fileName;
    std::string m_path;
    bool m_matchesQuery = false;
};

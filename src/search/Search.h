#pragma once

#include <cstdint>
#include <string>

// One search to send to the hub, turned into one "$Search" line; also the file-type
// vocabulary that searches, search answers, the share index and the API share.
class Search
{
public:
    // The type numbers of the "$Search" line; their names are the API's texts.
    enum class FileType : int32_t {
        Unknown = 0,   // an extension not in the table, or an unknown type name
        Any = 1,
        Audio = 2,
        Archive = 3,
        Doc = 4,
        Exe = 5,
        Image = 6,
        Video = 7,
        Folder = 8,
        TTH = 9,
        CD = 10,
    };
    static constexpr int32_t FileTypeCount = 11;

    // Answers come by UDP (active) or through the hub (passive).
    static constexpr int32_t Active = 0;
    static constexpr int32_t Passive = 1;

    Search() = default;
    virtual ~Search() = default;
    Search(const Search&) = default;
    Search& operator=(const Search&) = default;

    void setMode(int32_t mode) { m_mode = mode; }
    int32_t getMode() const { return m_mode; }
    // The own IPv4 address (dotted) and UDP port of an active search.
    void setIp(const std::string& ip) { m_ip = ip; }
    void setPort(uint16_t port) { m_port = port; }
    // The own nick of a passive search.
    void setNick(const std::string& nick) { m_nick = nick; }
    const std::string& getNick() const { return m_nick; }
    void setType(int32_t type) { m_type = type; }
    int32_t getType() const { return m_type; }
    // UTF-8.
    void setQuery(const std::string& query) { m_query = query; }
    std::string getQuery() const { return m_query; }
    // "LOWER": at most the size; any other text: at least the size.
    void setSizeLimit(const std::string& mode, int64_t size);

    // "$Search <address> <size part>?<type>?[TTH:]<query>|" (see Search.cpp).
    std::string toCommand() const;

    // The number whose name is exactly the text (case-sensitive); 0 for none.
    static int32_t typeFromName(const std::string& name);
    // The name of a type number; "UNKNOWN" outside 0 to 10.
    static const char* typeName(int32_t type);
    // By the extension from the last '.', lowered byte by byte; 0 without one or when
    // the table does not list it.
    static int32_t getFileType(const std::string& fileName);
    static std::string getFileTypeName(const std::string& fileName);

private:
    int32_t m_mode = Passive;
    std::string m_ip;
    uint16_t m_port = 0;
    std::string m_nick;
    bool m_sizeLimited = false;
    std::string m_sizeMode;
    int64_t m_size = 0;
    int32_t m_type = static_cast<int32_t>(FileType::Any);
    std::string m_query;
};

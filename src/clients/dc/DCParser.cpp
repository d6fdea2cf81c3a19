#include "clients/dc/DCParser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <strings.h>

#include "netcore/IpAddress.h"

namespace {

using Base = IParser::ParsedCommandBase;

constexpr std::string_view DCHubScheme = "dchub://";
constexpr uint16_t DefaultHubPort = 411;

[[noreturn]] void notWhole()
{
    throw IParser::Exception(IParser::NotWholeCommand);
}

// First '|' in [from, length); throws "Not whole command" when it has not arrived yet.
uint32_t commandEnd(const char* data, uint32_t length, uint32_t from, uint64_t& examined)
{
    if (from < length) {
        const void* pipe = memchr(data + from, '|', length - from);
        if (pipe) {
            const auto end = static_cast<uint32_t>(static_cast<const char*>(pipe) - data);
            examined += end - from + 1;
            return end;
        }
        examined += length - from;
    }
    notWhole();
}

// One whole command [0, end] with its '|' at end. Every search and read stops at end,
// so a field can never run into the next command or past the buffer. Every read of the
// command goes through here and adds the bytes it looks at to the parser's count.
class Command
{
public:
    Command(const char* data, uint32_t end, uint64_t& examined) : m_data(data), m_end(end), m_examined(examined) {}

    uint32_t end() const { return m_end; }
    char at(uint32_t pos) const
    {
        ++m_examined;
        return m_data[pos];
    }

    std::optional<uint32_t> find(char c, uint32_t from) const
    {
        if (from >= m_end)
            return std::nullopt;
        const void* p = memchr(m_data + from, c, m_end - from);
        if (!p) {
            m_examined += m_end - from;
            return std::nullopt;
        }
        const auto pos = static_cast<uint32_t>(static_cast<const char*>(p) - m_data);
        m_examined += pos - from + 1;
        return pos;
    }
    uint32_t findOrEnd(char c, uint32_t from) const { return find(c, from).value_or(m_end); }

    std::string text(uint32_t from, uint32_t to) const
    {
        to = std::min(to, m_end);
        if (from >= to)
            return {};
        m_examined += to - from;
        return std::string(m_data + from, to - from);
    }
    bool holds(uint32_t pos, const char* literal) const
    {
        const size_t n = strlen(literal);
        m_examined += n;
        return pos + n <= m_end && memcmp(m_data + pos, literal, n) == 0;
    }

    // Optional sign and the leading digits of [from, to); 0 without digits. Saturates.
    int64_t readInt64(uint32_t from, uint32_t to) const
    {
        to = std::min(to, m_end);
        bool negative = false;
        if (from < to && (m_data[from] == '-' || m_data[from] == '+'))
            negative = m_data[from++] == '-';
        uint64_t value = 0;
        const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                        : uint64_t(std::numeric_limits<int64_t>::max());
        for (; from < to && m_data[from] >= '0' && m_data[from] <= '9'; ++from) {
            ++m_examined;
            const unsigned digit = unsigned(m_data[from] - '0');
            value = (value > (limit - digit) / 10) ? limit : value * 10 + digit;
        }
        if (negative)
            return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
        return int64_t(value);
    }
    int32_t readInt32(uint32_t from, uint32_t to) const
    {
        const int64_t v = readInt64(from, to);
        if (v > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
        if (v < std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();
        return int32_t(v);
    }
    // A port: its leading digits; a value beyond 16 bits gives 65535.
    uint16_t readPort(uint32_t from, uint32_t to) const
    {
        to = std::min(to, m_end);
        uint32_t value = 0;
        for (; from < to && m_data[from] >= '0' && m_data[from] <= '9'; ++from) {
            ++m_examined;
            value = std::min<uint32_t>(value * 10 + unsigned(m_data[from] - '0'), 65536);
        }
        return value > 65535 ? 65535 : uint16_t(value);
    }

private:
    const char* m_data;
    uint32_t m_end;
    uint64_t& m_examined;
};

// Dotted IPv4 text to host order; anything else is all ones.
uint32_t toIPv4(const std::string& text)
{
    return IpAddress(text, 0).address;
}

template <class Record>
std::unique_ptr<Record> makeRecord(const char* data, uint32_t end)
{
    auto record = std::make_unique<Record>();
    record->data = data;
    record->consumed = end + 1;
    return record;
}

// A command no keyword describes, or one too malformed to read: up to its '|'.
Base* unknown(const char* data, uint32_t end)
{
    return makeRecord<Base>(data, end).release();
}

// "$" keyword " " argument "|": the argument starts at offset k (the byte before k is
// not compared). The command ends at its first '|', even when that comes before k.
template <class Record, std::string Record::*Field>
Base* oneArgument(const char* data, uint32_t length, uint32_t k, uint64_t& examined)
{
    // The keyword's terminator is at k - 1 ("Version" has its argument start there).
    const uint32_t end = commandEnd(data, length, k - 1, examined);
    auto record = makeRecord<Record>(data, end);
    (*record).*Field = Command(data, end, examined).text(k, end);
    return record.release();
}

// Commands whose fields are not kept: they end at the first '|' from the terminator.
template <class Record>
Base* noFields(const char* data, uint32_t length, uint32_t terminator, uint64_t& examined)
{
    return makeRecord<Record>(data, commandEnd(data, length, terminator, examined)).release();
}

// "$OpList <nick>$$<nick>$$|" and "$NickList <nick>$$<nick>$$|": the keyword's terminator
// at k - 1; empty nicks are skipped.
template <class Record>
Base* nickSet(const char* data, uint32_t length, uint32_t k, uint64_t& examined)
{
    const uint32_t end = commandEnd(data, length, k - 1, examined);
    const Command c(data, end, examined);
    auto record = makeRecord<Record>(data, end);
    uint32_t pos = k;
    while (pos < end) {
        // The nick ends at the first "$$"; a lone '$' is part of it.
        uint32_t next = end;
        for (auto dollar = c.find('$', pos); dollar; dollar = c.find('$', *dollar + 1)) {
            if (*dollar + 1 < end && c.at(*dollar + 1) == '$') {
                next = *dollar;
                break;
            }
        }
        std::string nick = c.text(pos, next);
        // A nick ends at a zero byte, as every C text does.
        nick.resize(strnlen(nick.c_str(), nick.size()));
        if (!nick.empty())
            record->nicks.push_back(std::move(nick));
        pos = next + 2;
    }
    return record.release();
}

} // namespace

DCParser::DCParser() : IParser("DCParser")
{
    // Keyword table, in the protocol's order.
    m_keywords["Lock"] = &DCParser::parseLock;
    m_keywords["Key"] = &DCParser::parseKey;
    m_keywords["PK"] = &DCParser::parsePK;
    m_keywords["Supports"] = &DCParser::parseSupports;
    m_keywords["ValidateNick"] = &DCParser::parseValidateNick;
    m_keywords["Hello"] = &DCParser::parseHello;
    m_keywords["Quit"] = &DCParser::parseQuit;
    m_keywords["QuitVirtual"] = &DCParser::parseQuitVirtual;
    m_keywords["GetINFO"] = &DCParser::parseGetINFO;
    m_keywords["Kick"] = &DCParser::parseKick;
    m_keywords["CheckUser"] = &DCParser::parseCheckUser;
    m_keywords["MyNick"] = &DCParser::parseMyNick;
    m_keywords["ValidateDenide"] = &DCParser::parseValidateDenide;
    m_keywords["MyPass"] = &DCParser::parseMyPass;
    m_keywords["GetPass"] = &DCParser::parseGetPass;
    m_keywords["Version"] = &DCParser::parseVersion;
    m_keywords["GetNickList"] = &DCParser::parseGetNickList;
    m_keywords["UserIP"] = &DCParser::parseUserIP;
    m_keywords["MyINFO"] = &DCParser::parseMyINFO;
    m_keywords["MiINFO"] = &DCParser::parseMiINFO;
    m_keywords["OpList"] = &DCParser::parseOpList;
    m_keywords["NickList"] = &DCParser::parseNickList;
    m_keywords["ConnectToMe"] = &DCParser::parseConnectToMe;
    m_keywords["RevConnectToMe"] = &DCParser::parseRevConnectToMe;
    m_keywords["chat"] = &DCParser::parseChat;
    m_keywords["Search"] = &DCParser::parseSearch;
    m_keywords["To:"] = &DCParser::parseTo;
    m_keywords["SR"] = &DCParser::parseSR;
    m_keywords["Direction"] = &DCParser::parseDirection;
    m_keywords["FileLength"] = &DCParser::parseFileLength;
    m_keywords["HubName"] = &DCParser::parseHubName;
    m_keywords["Error"] = &DCParser::parseError;
    m_keywords["MaxedOut"] = &DCParser::parseMaxedOut;
    m_keywords["ADCSND"] = &DCParser::parseADCSND;
    m_keywords["ADCGET"] = &DCParser::parseADCGET;
    m_keywords["ForceMove"] = &DCParser::parseForceMove;
    m_keywords["PC"] = &DCParser::parsePortChecker;
    m_keywords["Get"] = &DCParser::parseGet;
    m_keywords["Send"] = &DCParser::parseSend;
}

IParser::ParsedCommandBase* DCParser::parse(const char* data, uint32_t length)
{
    if (length == 0)
        notWhole();
    if (data[0] == '|')
        return makeRecord<PipeCommand>(data, 0).release();
    if (data[0] != '$')
        return parseChat(data, length);

    // The keyword runs from after the "$" to the first blank or '|'.
    uint32_t terminator = 1;
    while (terminator < length && data[terminator] != ' ' && data[terminator] != '|')
        ++terminator;
    // The keyword is looked at by this scan, its copy, the zero check and the hash.
    m_bytesExamined += 4 * uint64_t(terminator);
    if (terminator == length)
        notWhole();
    const std::string keyword(data + 1, terminator - 1);
    // An empty keyword ("$ " or "$|") or one with a zero byte is no command of ours.
    if (!keyword.empty() && keyword.find('\0') == std::string::npos) {
        auto it = m_keywords.find(keyword.c_str());
        if (it != m_keywords.end())
            return (this->*(it->second))(data, length);
    }
    return unknown(data, commandEnd(data, length, terminator, m_bytesExamined));
}

// "<nick> message|", or a line without "<nick>" (position 0).
DCParser::Base* DCParser::parseChat(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 0, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    auto record = makeRecord<ChatCommand>(data, end);
    uint32_t message = 0;
    if (c.at(0) == '<') {
        const auto gt = c.find('>', 1);
        if (!gt)
            return unknown(data, end);
        record->nick = c.text(1, *gt);
        message = *gt + 2;
    }
    if (message < end && (c.at(message) == '+' || c.at(message) == '!'))
        record->commandWord = c.text(message + 1, c.findOrEnd(' ', message + 1));
    return record.release();
}

// "$Lock <lock> Pk=<pk>|"; a lock without "Pk=" gets pk "undefined".
DCParser::Base* DCParser::parseLock(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 5, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    if (end < 6)
        return unknown(data, end);
    auto record = makeRecord<LockCommand>(data, end);
    const uint32_t blank = c.findOrEnd(' ', 6);
    record->lock = c.text(6, blank);
    if (blank < end && c.holds(blank + 1, "Pk="))
        record->pk = c.text(blank + 4, end);
    else
        record->pk = "undefined";
    return record.release();
}

DCParser::Base* DCParser::parseKey(const char* d, uint32_t n) { return oneArgument<KeyCommand, &KeyCommand::key>(d, n, 5, m_bytesExamined); }
DCParser::Base* DCParser::parsePK(const char* d, uint32_t n) { return oneArgument<PKCommand, &PKCommand::argument>(d, n, 4, m_bytesExamined); }
DCParser::Base* DCParser::parseSupports(const char* d, uint32_t n) { return noFields<SupportsCommand>(d, n, 9, m_bytesExamined); }
DCParser::Base* DCParser::parseValidateNick(const char* d, uint32_t n) { return oneArgument<ValidateNickCommand, &ValidateNickCommand::nick>(d, n, 14, m_bytesExamined); }
DCParser::Base* DCParser::parseHello(const char* d, uint32_t n) { return oneArgument<HelloCommand, &HelloCommand::nick>(d, n, 7, m_bytesExamined); }
DCParser::Base* DCParser::parseQuit(const char* d, uint32_t n) { return oneArgument<QuitCommand, &QuitCommand::nick>(d, n, 6, m_bytesExamined); }
DCParser::Base* DCParser::parseQuitVirtual(const char* d, uint32_t n) { return oneArgument<QuitVirtualCommand, &QuitVirtualCommand::argument>(d, n, 13, m_bytesExamined); }
DCParser::Base* DCParser::parseGetINFO(const char* d, uint32_t n) { return oneArgument<GetINFOCommand, &GetINFOCommand::argument>(d, n, 9, m_bytesExamined); }
DCParser::Base* DCParser::parseKick(const char* d, uint32_t n) { return oneArgument<KickCommand, &KickCommand::nick>(d, n, 6, m_bytesExamined); }
DCParser::Base* DCParser::parseCheckUser(const char* d, uint32_t n) { return oneArgument<CheckUserCommand, &CheckUserCommand::argument>(d, n, 11, m_bytesExamined); }
DCParser::Base* DCParser::parseMyNick(const char* d, uint32_t n) { return oneArgument<MyNickCommand, &MyNickCommand::nick>(d, n, 8, m_bytesExamined); }
DCParser::Base* DCParser::parseValidateDenide(const char* d, uint32_t n) { return oneArgument<ValidateDenideCommand, &ValidateDenideCommand::nick>(d, n, 16, m_bytesExamined); }
DCParser::Base* DCParser::parseMyPass(const char* d, uint32_t n) { return oneArgument<MyPassCommand, &MyPassCommand::password>(d, n, 8, m_bytesExamined); }
// "$GetPass|": the argument is always empty.
DCParser::Base* DCParser::parseGetPass(const char* d, uint32_t n) { return noFields<GetPassCommand>(d, n, 8, m_bytesExamined); }
DCParser::Base* DCParser::parseVersion(const char* d, uint32_t n) { return oneArgument<VersionCommand, &VersionCommand::version>(d, n, 8, m_bytesExamined); }
DCParser::Base* DCParser::parseGetNickList(const char* d, uint32_t n) { return noFields<GetNickListCommand>(d, n, 12, m_bytesExamined); }
DCParser::Base* DCParser::parseHubName(const char* d, uint32_t n) { return oneArgument<HubNameCommand, &HubNameCommand::hubName>(d, n, 9, m_bytesExamined); }
DCParser::Base* DCParser::parseError(const char* d, uint32_t n) { return oneArgument<ErrorCommand, &ErrorCommand::text>(d, n, 7, m_bytesExamined); }
DCParser::Base* DCParser::parseMaxedOut(const char* d, uint32_t n) { return noFields<MaxedOutCommand>(d, n, 9, m_bytesExamined); }
DCParser::Base* DCParser::parseGet(const char* d, uint32_t n) { return oneArgument<GetCommand, &GetCommand::argument>(d, n, 5, m_bytesExamined); }
DCParser::Base* DCParser::parseSend(const char* d, uint32_t n) { return noFields<SendCommand>(d, n, 5, m_bytesExamined); }

// "$UserIP <nick> <ip>|"
DCParser::Base* DCParser::parseUserIP(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 7, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto blank = c.find(' ', 8);
    if (!blank)
        return unknown(data, end);
    auto record = makeRecord<UserIPCommand>(data, end);
    record->nick = c.text(8, *blank);
    record->addressText = c.text(*blank + 1, end);
    record->address = toIPv4(record->addressText);
    return record.release();
}

DCParser::Base* DCParser::parseMyINFO(const char* d, uint32_t n) { return parseMyINFOForm(d, n, 0); }
DCParser::Base* DCParser::parseMiINFO(const char* d, uint32_t n) { return parseMyINFOForm(d, n, 1); }

// "$MyINFO $ALL <nick> <description>$ $<connection>$<e-mail>$<share size>$|"; offsets 0
// to 12 are taken as "$MyINFO $ALL " without comparing them.
DCParser::Base* DCParser::parseMyINFOForm(const char* data, uint32_t length, int32_t miINFO)
{
    const uint32_t end = commandEnd(data, length, 7, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto nickEnd = c.find(' ', 13);
    if (!nickEnd)
        return unknown(data, end);
    const auto descriptionEnd = c.find('$', *nickEnd + 1);
    if (!descriptionEnd)
        return unknown(data, end);
    // The connection starts past "$", a blank and "$".
    const uint32_t connection = *descriptionEnd + 3;
    const auto connectionEnd = c.find('$', connection);
    if (!connectionEnd)
        return unknown(data, end);
    const auto mailEnd = c.find('$', *connectionEnd + 1);
    if (!mailEnd)
        return unknown(data, end);
    auto record = makeRecord<MyINFOCommand>(data, end);
    record->miINFO = miINFO;
    record->nick = c.text(13, *nickEnd);
    record->description = c.text(*nickEnd + 1, *descriptionEnd);
    record->mode = record->description.find("M:A") != std::string::npos ? 0 : 1;
    m_bytesExamined += record->description.size();
    record->connection = c.text(connection, *connectionEnd);
    record->shareSize = c.readInt64(*mailEnd + 1, c.findOrEnd('$', *mailEnd + 1));
    return record.release();
}

DCParser::Base* DCParser::parseOpList(const char* d, uint32_t n) { return nickSet<OpListCommand>(d, n, 8, m_bytesExamined); }
DCParser::Base* DCParser::parseNickList(const char* d, uint32_t n) { return nickSet<NickListCommand>(d, n, 10, m_bytesExamined); }

// "$ConnectToMe <nick> <ip>:<port>|"
DCParser::Base* DCParser::parseConnectToMe(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 12, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto blank = c.find(' ', 13);
    if (!blank)
        return unknown(data, end);
    const auto colon = c.find(':', *blank + 1);
    if (!colon)
        return unknown(data, end);
    auto record = makeRecord<ConnectToMeCommand>(data, end);
    record->nick = c.text(13, *blank);
    record->address = toIPv4(c.text(*blank + 1, *colon));
    record->port = c.readPort(*colon + 1, end);
    return record.release();
}

// "$RevConnectToMe <requesting nick> <requested nick>|"
DCParser::Base* DCParser::parseRevConnectToMe(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 15, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto blank = c.find(' ', 16);
    if (!blank)
        return unknown(data, end);
    auto record = makeRecord<RevConnectToMeCommand>(data, end);
    record->requestingNick = c.text(16, *blank);
    record->requestedNick = c.text(*blank + 1, end);
    return record.release();
}

// "$Search <ip>:<port> F?T?0?9?TTH:<hash>|" or "$Search Hub:<nick> ...|".
DCParser::Base* DCParser::parseSearch(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 7, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto colon = c.find(':', 8);
    if (!colon)
        return unknown(data, end);
    const auto blank = c.find(' ', *colon + 1);
    if (!blank)
        return unknown(data, end);
    // Past the blank: restricted flag, "?", is-max flag, "?", then the size up to "?".
    const auto sizeEnd = c.find('?', *blank + 5);
    if (!sizeEnd || *sizeEnd + 1 >= end)
        return unknown(data, end);
    auto record = makeRecord<SearchCommand>(data, end);
    record->address = toIPv4(c.text(8, *colon));
    if (record->address == InvalidAddress) {
        record->passive = 1;
        record->nick = c.text(*colon + 1, *blank);
    } else {
        record->port = c.readPort(*colon + 1, *blank);
    }
    record->type = c.at(*sizeEnd + 1) - '0';
    record->query = c.text(*sizeEnd + 3, end);
    return record.release();
}

// "$To: <recipient> From: <sender> $<<nick>> <message>|"; the skipped bytes are not compared.
DCParser::Base* DCParser::parseTo(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 4, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto recipientEnd = c.find(' ', 5);
    if (!recipientEnd)
        return unknown(data, end);
    const uint32_t sender = *recipientEnd + 7;
    const auto senderEnd = c.find(' ', sender);
    if (!senderEnd)
        return unknown(data, end);
    const uint32_t chatNick = *senderEnd + 3;
    const auto chatNickEnd = c.find('>', chatNick);
    if (!chatNickEnd)
        return unknown(data, end);
    auto record = makeRecord<ToCommand>(data, end);
    record->recipient = c.text(5, *recipientEnd);
    record->sender = c.text(sender, *senderEnd);
    record->chatNick = c.text(chatNick, *chatNickEnd);
    record->message = c.text(*chatNickEnd + 2, end);
    return record.release();
}

// "$SR <nick> <path>[0x05<size>] <free>/<total>0x05<hub name> (<hub address>)[0x05<target>]|".
// The path may hold blanks, so the fields are taken from the end, each step looking at
// the last separator (0x05 or blank) not used yet.
DCParser::Base* DCParser::parseSR(const char* data, uint32_t length)
{
    constexpr char Sep = '\x05';
    const uint32_t end = commandEnd(data, length, 3, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto nickEnd = c.find(' ', 4);
    if (!nickEnd)
        return unknown(data, end);
    auto record = makeRecord<SRCommand>(data, end);
    record->nick = c.text(4, *nickEnd);

    std::vector<uint32_t> separators;
    for (uint32_t i = *nickEnd + 1; i < end; ++i)
        if (c.at(i) == Sep || c.at(i) == ' ')
            separators.push_back(i);
    uint32_t tail = end;
    auto takeIf = [&](char kind) -> std::optional<uint32_t> {
        if (separators.empty() || c.at(separators.back()) != kind)
            return std::nullopt;
        const uint32_t pos = separators.back();
        separators.pop_back();
        return pos;
    };
    std::string hubName;
    if (auto pos = takeIf(Sep)) {
        record->targetNick = c.text(*pos + 1, tail);
        tail = *pos;
    }
    if (auto pos = takeIf(' '))   // "(<hub address>)", not kept
        tail = *pos;
    // A hub name may hold blanks ("Test hub"): they belong to the name, which starts
    // after the last 0x05 left. Otherwise a folder answer would lose its slots and path.
    // (Dropping blanks leaves every 0x05 in place: look for one once, not per blank.)
    const bool anySep = std::any_of(separators.begin(), separators.end(), [&](uint32_t i) { return c.at(i) == Sep; });
    while (anySep && separators.size() > 1 && c.at(separators.back()) == ' ')
        separators.pop_back();
    if (auto pos = takeIf(Sep)) {
        hubName = c.text(*pos + 1, tail);
        tail = *pos;
    }
    if (auto pos = takeIf(' ')) {
        // "<free>/<total>": total starts past the printed digits of free and the "/".
        record->freeSlots = c.readInt32(*pos + 1, tail);
        const uint32_t digits = static_cast<uint32_t>(std::to_string(record->freeSlots).size());
        record->totalSlots = c.readInt32(*pos + 1 + digits + 1, tail);
        tail = *pos;
    }
    if (auto pos = takeIf(Sep)) {
        record->size = c.readInt64(*pos + 1, tail);
        record->kind = 1;
        tail = *pos;
    }
    record->path = c.text(*nickEnd + 1, tail);
    // A file's hub-name field is "TTH:" and the hash.
    if (record->kind == 1 && hubName.size() > 4) {
        record->tth = hubName.substr(4);
        m_bytesExamined += record->tth.size();
    }
    return record.release();
}

// "$Direction Upload 1234|"
DCParser::Base* DCParser::parseDirection(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 10, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const auto blank = c.find(' ', 11);
    if (!blank)
        return unknown(data, end);
    auto record = makeRecord<DirectionCommand>(data, end);
    record->direction = c.text(11, *blank) == "Upload" ? 0 : 1;
    record->number = c.readInt32(*blank + 1, end);
    return record.release();
}

// "$FileLength <length>|"
DCParser::Base* DCParser::parseFileLength(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 11, m_bytesExamined);
    auto record = makeRecord<FileLengthCommand>(data, end);
    record->length = Command(data, end, m_bytesExamined).readInt64(12, end);
    return record.release();
}

// "$ADCSND file TTH/<hash> <start> <length>|"; other forms are not read.
DCParser::Base* DCParser::parseADCSND(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 7, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    if (!c.holds(8, "file") || !c.holds(13, "TTH/"))
        return unknown(data, end);
    const auto tthEnd = c.find(' ', 17);
    if (!tthEnd)
        return unknown(data, end);
    const auto startEnd = c.find(' ', *tthEnd + 1);
    if (!startEnd)
        return unknown(data, end);
    auto record = makeRecord<ADCSNDCommand>(data, end);
    record->tth = c.text(17, *tthEnd);
    record->start = c.readInt64(*tthEnd + 1, *startEnd);
    record->length = c.readInt64(*startEnd + 1, c.findOrEnd(' ', *startEnd + 1));
    return record.release();
}

// "$ADCGET file <identifier> <start> <length>|"; any other type gives type 1.
DCParser::Base* DCParser::parseADCGET(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 7, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    const bool file = c.holds(8, "file");
    // Tree leaves are asked for in the same form as a file.
    if (!file && !c.holds(8, "tthl ")) {
        auto other = makeRecord<ADCGETCommand>(data, end);
        other->kind = c.text(8, c.findOrEnd(' ', 8));
        return other.release();
    }
    const auto identifierEnd = c.find(' ', 13);
    if (!identifierEnd)
        return unknown(data, end);
    const auto startEnd = c.find(' ', *identifierEnd + 1);
    if (!startEnd)
        return unknown(data, end);
    auto record = makeRecord<ADCGETCommand>(data, end);
    record->type = file ? 0 : 1;
    record->kind = file ? "file" : "tthl";
    record->identifier = c.text(13, *identifierEnd);
    record->start = c.readInt64(*identifierEnd + 1, *startEnd);
    record->length = c.readInt64(*startEnd + 1, c.findOrEnd(' ', *startEnd + 1));
    return record.release();
}

DCParser::Base* DCParser::parseForceMove(const char* data, uint32_t length)
{
    const uint32_t end = commandEnd(data, length, 10, m_bytesExamined);
    const Command c(data, end, m_bytesExamined);
    // "$ForceMove <address>|": host, host:port, or dchub://host[:port][/]; hubs leave the
    // port out when it is the protocol's 411.
    uint32_t from = 11;
    if (end - std::min(end, from) >= DCHubScheme.size() &&
        strncasecmp(data + from, DCHubScheme.data(), DCHubScheme.size()) == 0)
        from += static_cast<uint32_t>(DCHubScheme.size());
    const uint32_t stop = std::min(c.findOrEnd('/', from), c.findOrEnd(' ', from));
    const uint32_t colon = std::min(c.findOrEnd(':', from), stop);
    if (colon == from)
        return unknown(data, end);
    auto record = makeRecord<ForceMoveCommand>(data, end);
    record->host = c.text(from, colon);
    record->port = colon < stop ? c.readPort(colon + 1, stop) : DefaultHubPort;
    return record.release();
}

// "$PC <token>": the probe has no "|" and takes every byte handed in. A "|" inside the
// first 40 bytes means some other, malformed command: it ends there.
DCParser::Base* DCParser::parsePortChecker(const char* data, uint32_t length)
{
    constexpr uint32_t Whole = 4 + PortCheckTokenSize;
    m_bytesExamined += std::min(length, Whole);
    const void* pipe = memchr(data + 3, '|', std::min(length, Whole) - 3);
    if (pipe)
        return unknown(data, static_cast<uint32_t>(static_cast<const char*>(pipe) - data));
    if (length < Whole)
        notWhole();
    auto record = makeRecord<PortCheckerCommand>(data, length - 1);
    record->token.assign(data + 4, PortCheckTokenSize);
    return record.release();
}

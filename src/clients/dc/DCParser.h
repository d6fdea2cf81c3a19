#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CHash.h"
#include "IParser.h"

// Cuts NMDC input into command records. Every command ends with "|"; one that starts
// with "$" is named by the keyword after the "$", any other line is chat. Texts stay in
// the bytes of the wire (the hub's code page); handlers convert what they show.
//
// A command is whole once its "|" has arrived, and every field is searched for only up
// to that "|": a malformed command becomes a plain "CommandBase" record that ends at
// its own "|", so it can never swallow the commands after it or stall the connection.
class DCParser : public IParser
{
public:
    using Base = IParser::ParsedCommandBase;

    // "|" alone.
    struct PipeCommand : Base { PipeCommand() { name = "pipe"; } };
    // "<nick> message|". The command word is the text after a leading "+" or "!" of the
    // message; it is kept as chat and never dispatched as a command, so no user can make
    // other clients act on what he types.
    struct ChatCommand : Base {
        ChatCommand() { name = "chat"; }
        std::string nick;
        std::string commandWord;
    };
    // "$Lock <lock> Pk=<pk>|"
    struct LockCommand : Base {
        LockCommand() { name = "Lock"; }
        std::string lock;
        std::string pk;
    };
    struct KeyCommand : Base { KeyCommand() { name = "Key"; } std::string key; };
    struct PKCommand : Base { PKCommand() { name = "PK"; } std::string argument; };
    struct ValidateNickCommand : Base { ValidateNickCommand() { name = "ValidateNick"; } std::string nick; };
    struct HelloCommand : Base { HelloCommand() { name = "Hello"; } std::string nick; };
    struct QuitCommand : Base { QuitCommand() { name = "Quit"; } std::string nick; };
    struct QuitVirtualCommand : Base { QuitVirtualCommand() { name = "QuitVirtual"; } std::string argument; };
    struct GetINFOCommand : Base { GetINFOCommand() { name = "GetINFO"; } std::string argument; };
    struct KickCommand : Base { KickCommand() { name = "Kick"; } std::string nick; };
    struct CheckUserCommand : Base { CheckUserCommand() { name = "CheckUser"; } std::string argument; };
    struct MyNickCommand : Base { MyNickCommand() { name = "MyNick"; } std::string nick; };
    struct ValidateDenideCommand : Base { ValidateDenideCommand() { name = "ValidateDenide"; } std::string nick; };
    struct MyPassCommand : Base { MyPassCommand() { name = "MyPass"; } std::string password; };
    struct GetPassCommand : Base { GetPassCommand() { name = "GetPass"; } std::string argument; };
    // "$Version 1,0091|": the version keeps the blank after the keyword.
    struct VersionCommand : Base { VersionCommand() { name = "Version"; } std::string version; };
    struct HubNameCommand : Base { HubNameCommand() { name = "HubName"; } std::string hubName; };
    struct ErrorCommand : Base { ErrorCommand() { name = "Error"; } std::string text; };
    struct SupportsCommand : Base { SupportsCommand() { name = "Supports"; } };
    struct GetNickListCommand : Base { GetNickListCommand() { name = "GetNickList"; } };
    struct MaxedOutCommand : Base { MaxedOutCommand() { name = "MaxedOut"; } };
    // "$MyINFO $ALL <nick> <description>$ $<connection>$<e-mail>$<share size>$|", also
    // sent as "$MiINFO" (same record name, miINFO 1). mode is 0 when the description
    // holds "M:A" (the user is active), 1 otherwise.
    struct MyINFOCommand : Base {
        MyINFOCommand() { name = "MyINFO"; }
        std::string nick;
        std::string description;
        std::string connection;
        int64_t shareSize = 0;
        int32_t mode = 1;
        int32_t miINFO = 0;
    };
    // "$ConnectToMe <nick> <ip>:<port>|"
    struct ConnectToMeCommand : Base {
        ConnectToMeCommand() { name = "ConnectToMe"; }
        std::string nick;
        uint32_t address = InvalidAddress;
        uint16_t port = 0;
    };
    // "$RevConnectToMe <requesting nick> <requested nick>|"
    struct RevConnectToMeCommand : Base {
        RevConnectToMeCommand() { name = "RevConnectToMe"; }
        std::string requestingNick;
        std::string requestedNick;
    };
    // "$To: <recipient> From: <sender> $<<chat nick>> <message>|"
    struct ToCommand : Base {
        ToCommand() { name = "To:"; }
        std::string recipient;
        std::string sender;
        std::string chatNick;
        std::string message;
    };
    // "$UserIP <nick> <ip>|"; the address text runs to the "|" as sent.
    struct UserIPCommand : Base {
        UserIPCommand() { name = "UserIP"; }
        std::string nick;
        std::string addressText;
        uint32_t address = InvalidAddress;
    };
    // Active "$Search <ip>:<port> <F|T>?<F|T>?<size>?<type>?<query>|", passive with
    // "Hub:<nick>" in place of "<ip>:<port>". The size limit is not kept.
    struct SearchCommand : Base {
        SearchCommand() { name = "Search"; }
        uint32_t address = InvalidAddress;
        uint16_t port = 0;
        std::string nick;
        std::string query;
        int32_t passive = 0;
        int32_t type = 0;
    };
    // "$SR <nick> <path>[0x05<size>] <free>/<total>0x05<hub name or TTH:hash> (<hub>)[0x05<target>]|"
    struct SRCommand : Base {
        SRCommand() { name = "SR"; }
        int32_t kind = 0;   // 1 file, 0 folder
        int32_t totalSlots = 0;
        int32_t freeSlots = 0;
        int64_t size = 0;
        std::string tth;
        std::string nick;
        std::string targetNick;
        std::string path;
    };
    // "$Direction <Upload|Download> <number>|"
    struct DirectionCommand : Base {
        DirectionCommand() { name = "Direction"; }
        int32_t direction = 0;   // 0 upload, 1 download
        int32_t number = 0;
    };
    struct FileLengthCommand : Base { FileLengthCommand() { name = "FileLength"; } int64_t length = 0; };
    // The older way to ask for a file: "$Get <name>$<start, from 1>|", answered with
    // $FileLength; "$Send|" then asks for the bytes.
    struct GetCommand : Base { GetCommand() { name = "Get"; } std::string argument; };
    struct SendCommand : Base { SendCommand() { name = "Send"; } };
    // "$ADCSND file TTH/<hash> <start> <length>|"
    struct ADCSNDCommand : Base {
        ADCSNDCommand() { name = "ADCSND"; }
        std::string tth;
        int64_t start = 0;
        int64_t length = 0;
    };
    // "$ADCGET file <identifier> <start> <length>|"; type 1 for anything but "file".
    struct ADCGETCommand : Base {
        ADCGETCommand() { name = "ADCGET"; }
        int32_t type = 1;
        // The request's kind word ("file", "tthl", "list", ...).
        std::string kind;
        std::string identifier;
        int64_t start = 0;
        int64_t length = 0;
    };
    // "$ForceMove <host>[:<port>]|", optionally "dchub://" first; the port defaults to 411.
    struct ForceMoveCommand : Base {
        ForceMoveCommand() { name = "ForceMove"; }
        std::string host;
        uint16_t port = 0;
    };
    // "$PC <36-byte token>", the port checker's probe; it has no "|".
    struct PortCheckerCommand : Base { PortCheckerCommand() { name = "PC"; } std::string token; };
    // "$OpList <nick>$$<nick>$$|". The nicks are kept in the order sent, repeats
    // included: a table keyed by nick costs far more per nick, and large hubs list
    // hundreds of thousands.
    struct OpListCommand : Base {
        OpListCommand() { name = "OpList"; }
        std::vector<std::string> nicks;
    };
    // "$NickList <nick>$$<nick>$$|": every user on the hub, kept as $OpList's.
    struct NickListCommand : Base {
        NickListCommand() { name = "NickList"; }
        std::vector<std::string> nicks;
    };

    static constexpr uint32_t InvalidAddress = 0xFFFFFFFFu;
    static constexpr size_t PortCheckTokenSize = 36;

    DCParser();

    // Returns a new record covering at least one and at most length bytes, or throws
    // IParser::Exception("Not whole command") when the command's "|" has not arrived.
    Base* parse(const char* data, uint32_t length) override;

    // Bytes of input looked at by all parses so far, each time it was looked at: what a
    // command costs, counted, so a rule that reads a stranger's long line again and
    // again shows at once.
    uint64_t bytesExamined() const { return m_bytesExamined; }

private:
    using ParseOperation = Base* (DCParser::*)(const char*, uint32_t);

    Base* parseChat(const char* data, uint32_t length);
    Base* parseLock(const char* data, uint32_t length);
    Base* parseKey(const char* data, uint32_t length);
    Base* parsePK(const char* data, uint32_t length);
    Base* parseSupports(const char* data, uint32_t length);
    Base* parseValidateNick(const char* data, uint32_t length);
    Base* parseHello(const char* data, uint32_t length);
    Base* parseQuit(const char* data, uint32_t length);
    Base* parseQuitVirtual(const char* data, uint32_t length);
    Base* parseGetINFO(const char* data, uint32_t length);
    Base* parseKick(const char* data, uint32_t length);
    Base* parseCheckUser(const char* data, uint32_t length);
    Base* parseMyNick(const char* data, uint32_t length);
    Base* parseValidateDenide(const char* data, uint32_t length);
    Base* parseMyPass(const char* data, uint32_t length);
    Base* parseGetPass(const char* data, uint32_t length);
    Base* parseVersion(const char* data, uint32_t length);
    Base* parseGetNickList(const char* data, uint32_t length);
    Base* parseUserIP(const char* data, uint32_t length);
    Base* parseMyINFO(const char* data, uint32_t length);
    Base* parseMiINFO(const char* data, uint32_t length);
    Base* parseOpList(const char* data, uint32_t length);
    Base* parseNickList(const char* data, uint32_t length);
    Base* parseConnectToMe(const char* data, uint32_t length);
    Base* parseRevConnectToMe(const char* data, uint32_t length);
    Base* parseSearch(const char* data, uint32_t length);
    Base* parseTo(const char* data, uint32_t length);
    Base* parseSR(const char* data, uint32_t length);
    Base* parseDirection(const char* data, uint32_t length);
    Base* parseFileLength(const char* data, uint32_t length);
    Base* parseGet(const char* data, uint32_t length);
    Base* parseSend(const char* data, uint32_t length);
    Base* parseHubName(const char* data, uint32_t length);
    Base* parseError(const char* data, uint32_t length);
    Base* parseMaxedOut(const char* data, uint32_t length);
    Base* parseADCSND(const char* data, uint32_t length);
    Base* parseADCGET(const char* data, uint32_t length);
    Base* parseForceMove(const char* data, uint32_t length);
    Base* parsePortChecker(const char* data, uint32_t length);

    Base* parseMyINFOForm(const char* data, uint32_t length, int32_t miINFO);

    CHash<ParseOperation> m_keywords;
    uint64_t m_bytesExamined = 0;
};

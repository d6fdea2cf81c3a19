/*
 * Tests DCParser's framing and per-keyword field extraction, the DCCommands builders, and the
 * lock-to-key transform. A table of raw buffers goes through DCParser::parse one at a time. Each
 * result is checked for its record name, the bytes it consumed, that its data points at the start
 * of the caller's buffer, and optional fields read through a typed downcast. Buffers that are not
 * a whole command must throw IParser::Exception instead. Further tests parse one buffer command by
 * command, compare built commands and keys with fixed strings, and cap parser.bytesExamined() per
 * byte of large lines.
 */
#include "clients/dc/DCParser.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TTHValue.h"
#include "clients/dc/DCCommands.h"

namespace {

using Base = IParser::ParsedCommandBase;
using P = DCParser;

// Downcasts a parsed record to the concrete command type a row expects. A mismatch throws
// std::runtime_error carrying the record's name, so a check lambda can read fields without null
// tests and the caller can report the mismatch as a failure.
template <class T>
const T& as(const Base& record)
{
    // The pointer form of dynamic_cast yields null instead of throwing std::bad_cast, which lets
    // the message include record.name.
    const T* typed = dynamic_cast<const T*>(&record);
    if (!typed)
        throw std::runtime_error("record has the wrong type: " + record.name);
    return *typed;
}

// One table row: the input buffer, the expected record name, the expected consumed count and an
// optional field check.
struct Case
{
    // Passed to the parser with its full size(), so zero bytes made with bytes() are part of the
    // input.
    std::string input;
    std::string name;          // empty: not a whole command
    // Counts the terminating "|" as well: "$Quit bob|$Hel" expects 10, that is 9 bytes of "$Quit
    // bob" plus the pipe, leaving "$Hel" unread. Ignored when name is empty.
    uint32_t consumed;
    // May be empty; the test loop then checks only name, consumed and data.
    std::function<void(const Base&)> check;
};

// The (pointer, length) constructor keeps bytes after a zero byte, where a plain const char*
// constructor would stop there; bytes("$Lo\0ck x|", 9) is nine bytes long.
std::string bytes(const char* data, size_t n) { return std::string(data, n); }

// 36 characters, so "$PC " + Token36 is 40 bytes, the consumed count its row expects. Appending
// "extra" makes it 45, while the 9-byte "$PC short" is not whole.
const std::string Token36 = "0123456789abcdef0123456789abcdef0123";

// Rows are grouped by command. Name "CommandBase" means the keyword's arguments did not fit its
// shape and a generic record came back; it still ends at its own "|". For example, "$UserIP
// bob|$Hello x|" consumes 12 and never reaches the next command's address-like text.
std::vector<Case> cases()
{
    // Among the values the rows expect: an address that does not parse becomes 0xFFFFFFFF, a port
    // above 65535 becomes 65535, an oversized $FileLength becomes INT64_MAX, and a $Lock without
    // "Pk=" gets pk "undefined".
    return {
        // Framing
        {"|", "pipe", 1, {}},
        {"|$Hello bob|", "pipe", 1, {}},
        {"$Search", "", 0, {}},
        {"$Quit bob", "", 0, {}},
        {"$Quit bob|$Hel", "Quit", 10, [](const Base& r) { EXPECT_EQ(as<P::QuitCommand>(r).nick, "bob"); }},
        {"$Unknown a b|$Hello x|", "CommandBase", 13, {}},
        {"$MaxedOut|", "MaxedOut", 10, {}},
        {"$Supports |", "Supports", 11, {}},
        {"$Supports|$Hello bob|", "Supports", 10, {}},
        {"$Supports NoHello UserIP2|$Hello a|", "Supports", 26, {}},
        // A "$" followed by a blank or "|" is an unknown command, never a stall.
        {"$ |$Hello a|", "CommandBase", 3, {}},
        {"$|", "CommandBase", 2, {}},
        {"$ ", "", 0, {}},
        {bytes("$Lo\0ck x|", 9), "CommandBase", 9, {}},
        // A one-argument command ends at its own "|" even before the argument offset.
        {"$Hello|$Hello bob|", "Hello", 7, [](const Base& r) { EXPECT_EQ(as<P::HelloCommand>(r).nick, ""); }},

        // Lock
        {"$Lock EXTENDEDPROTOCOL_hub Pk=verli0.9|$Hello x|", "Lock", 39, [](const Base& r) {
             // The lock is the text before " Pk=", including the underscore and hub suffix.
             EXPECT_EQ(as<P::LockCommand>(r).lock, "EXTENDEDPROTOCOL_hub");
             // pk is everything after "Pk=" up to the "|", dots included.
             EXPECT_EQ(as<P::LockCommand>(r).pk, "verli0.9");
         }},
        {"$Lock abc def|", "Lock", 14, [](const Base& r) {
             // Without "Pk=" only the first word is the lock; the rest of the argument is dropped.
             EXPECT_EQ(as<P::LockCommand>(r).lock, "abc");
             EXPECT_EQ(as<P::LockCommand>(r).pk, "undefined");
         }},
        {"$Lock abcdefgh|$Hello bob|", "Lock", 15, [](const Base& r) {
             EXPECT_EQ(as<P::LockCommand>(r).lock, "abcdefgh");
             EXPECT_EQ(as<P::LockCommand>(r).pk, "undefined");
         }},
        {"$Lock abc Pk=", "", 0, {}},

        // One-argument commands
        {"$Key k3y|", "Key", 9, [](const Base& r) { EXPECT_EQ(as<P::KeyCommand>(r).key, "k3y"); }},
        {"$PK arg|", "PK", 8, [](const Base& r) { EXPECT_EQ(as<P::PKCommand>(r).argument, "arg"); }},
        {"$ValidateNick bob|", "ValidateNick", 18, [](const Base& r) { EXPECT_EQ(as<P::ValidateNickCommand>(r).nick, "bob"); }},
        {"$Hello bob|", "Hello", 11, [](const Base& r) { EXPECT_EQ(as<P::HelloCommand>(r).nick, "bob"); }},
        {"$QuitVirtual x y|", "QuitVirtual", 17, [](const Base& r) { EXPECT_EQ(as<P::QuitVirtualCommand>(r).argument, "x y"); }},
        {"$GetINFO bob me|", "GetINFO", 16, [](const Base& r) { EXPECT_EQ(as<P::GetINFOCommand>(r).argument, "bob me"); }},
        {"$Kick bob|", "Kick", 10, [](const Base& r) { EXPECT_EQ(as<P::KickCommand>(r).nick, "bob"); }},
        {"$CheckUser x|", "CheckUser", 13, [](const Base& r) { EXPECT_EQ(as<P::CheckUserCommand>(r).argument, "x"); }},
        {"$MyNick bob|", "MyNick", 12, [](const Base& r) { EXPECT_EQ(as<P::MyNickCommand>(r).nick, "bob"); }},
        {"$ValidateDenide bob|", "ValidateDenide", 20, [](const Base& r) { EXPECT_EQ(as<P::ValidateDenideCommand>(r).nick, "bob"); }},
        {"$MyPass secret|", "MyPass", 15, [](const Base& r) { EXPECT_EQ(as<P::MyPassCommand>(r).password, "secret"); }},
        {"$GetPass|", "GetPass", 9, [](const Base& r) { EXPECT_EQ(as<P::GetPassCommand>(r).argument, ""); }},
        {"$Version 1,0091|", "Version", 16, [](const Base& r) { EXPECT_EQ(as<P::VersionCommand>(r).version, " 1,0091"); }},
        {"$GetNickList|", "GetNickList", 13, {}},
        {"$Get files.xml.bz2$1|$Send|", "Get", 21, [](const Base& r) { EXPECT_EQ(as<P::GetCommand>(r).argument, "files.xml.bz2$1"); }},
        {"$Send|$Get x$1|", "Send", 6, {}},
        {"$HubName Test hub - topic|", "HubName", 26, [](const Base& r) { EXPECT_EQ(as<P::HubNameCommand>(r).hubName, "Test hub - topic"); }},
        {"$Error File Not Available|", "Error", 26, [](const Base& r) { EXPECT_EQ(as<P::ErrorCommand>(r).text, "File Not Available"); }},

        // UserIP
        {"$UserIP bob 127.0.0.7|", "UserIP", 22, [](const Base& r) {
             // The nick is the word before the first blank; the rest up to "|" is the address
             // text.
             EXPECT_EQ(as<P::UserIPCommand>(r).nick, "bob");
             EXPECT_EQ(as<P::UserIPCommand>(r).addressText, "127.0.0.7");
             EXPECT_EQ(as<P::UserIPCommand>(r).address, 0x7F000007u);
         }},
        {"$UserIP bob 127.0.0.7$$|", "UserIP", 24, [](const Base& r) {
             // The raw text is kept as given, trailing "$$" included, even when it does not parse.
             EXPECT_EQ(as<P::UserIPCommand>(r).addressText, "127.0.0.7$$");
             // A text that does not parse as an address gives all ones.
             EXPECT_EQ(as<P::UserIPCommand>(r).address, 0xFFFFFFFFu);
         }},
        {"$UserIP bob|$Hello x|", "CommandBase", 12, {}},

        // MyINFO
        {"$MyINFO $ALL bob desc<++ V:0.7,M:A,H:1/0/0,S:3>$ $LAN(T3)\x01$mail@x$123456$|", "MyINFO", 74, [](const Base& r) {
             // Fields are separated by "$"; the description runs up to "$ $" and the connection
             // follows it.
             const auto& m = as<P::MyINFOCommand>(r);
             EXPECT_EQ(m.nick, "bob");
             EXPECT_EQ(m.description, "desc<++ V:0.7,M:A,H:1/0/0,S:3>");
             // The connection keeps its trailing 0x01 byte rather than stripping it.
             EXPECT_EQ(m.connection, "LAN(T3)\x01");
             // The share size is the number between the "$$" after the connection and the final
             // "$": 123456.
             EXPECT_EQ(m.shareSize, 123456);
             // The tag's "M:A" gives mode 0 here, and "M:P" in the next row gives mode 1.
             EXPECT_EQ(m.mode, 0);
             // Zero for the $MyINFO keyword; the $MiINFO row below sets it to 1 yet keeps the
             // record name "MyINFO".
             EXPECT_EQ(m.miINFO, 0);
         }},
        {"$MiINFO $ALL bob <x V:1,M:P>$ $100$$42$|", "MyINFO", 40, [](const Base& r) {
             const auto& m = as<P::MyINFOCommand>(r);
             // The only flag telling a $MiINFO line apart from $MyINFO, since both give name
             // "MyINFO".
             EXPECT_EQ(m.miINFO, 1);
             EXPECT_EQ(m.mode, 1);
             // With an empty email field the connection is "100" and the share size is read after
             // the "$$".
             EXPECT_EQ(m.connection, "100");
             EXPECT_EQ(m.shareSize, 42);
         }},
        {"$MyINFO $ALL bob|$Hello x|", "CommandBase", 17, {}},
        {"$MyINFO $ALL bob d$ $", "", 0, {}},

        // OpList
        {"$OpList alice$$bob$$|", "OpList", 21, [](const Base& r) {
             // Nicks are split on "$$", and the empty piece after the last separator is dropped.
             EXPECT_EQ(as<P::OpListCommand>(r).nicks, (std::vector<std::string> {"alice", "bob"}));
         }},
        {"$OpList $$|", "OpList", 11, [](const Base& r) { EXPECT_TRUE(as<P::OpListCommand>(r).nicks.empty()); }},
        {bytes("$OpList \0x$$|", 13), "OpList", 13, [](const Base& r) { EXPECT_TRUE(as<P::OpListCommand>(r).nicks.empty()); }},
        {"$NickList alice$$$bob$$|", "NickList", 24, [](const Base& r) {
             // "alice$$$bob$$" splits at the first "$$" after alice, so the third "$" starts the
             // next nick, "$bob".
             EXPECT_EQ(as<P::NickListCommand>(r).nicks, (std::vector<std::string> {"alice", "$bob"}));
         }},
        {"$NickList |", "NickList", 11, [](const Base& r) { EXPECT_TRUE(as<P::NickListCommand>(r).nicks.empty()); }},

        // Connection requests
        {"$ConnectToMe bob 127.0.0.5:4112|", "ConnectToMe", 32, [](const Base& r) {
             // The second word is host:port; the address takes the same big-endian form as
             // $UserIP.
             const auto& c = as<P::ConnectToMeCommand>(r);
             EXPECT_EQ(c.nick, "bob");
             EXPECT_EQ(c.address, 0x7F000005u);
             // The port is read as a decimal after the ":"; 4112 here, and 99999 in the next row
             // is clamped to 65535.
             EXPECT_EQ(c.port, 4112);
         }},
        {"$ConnectToMe bob 127.0.0.5:99999|", "ConnectToMe", 33, [](const Base& r) { EXPECT_EQ(as<P::ConnectToMeCommand>(r).port, 65535); }},
        {"$ConnectToMe bob 127.0.0.500:1|", "ConnectToMe", 31, [](const Base& r) { EXPECT_EQ(as<P::ConnectToMeCommand>(r).address, 0xFFFFFFFFu); }},
        {"$ConnectToMe bob|$Hello a:1|", "CommandBase", 17, {}},
        {"$RevConnectToMe alice bob|", "RevConnectToMe", 26, [](const Base& r) {
             // The first word is the requester and the second the nick being asked to connect.
             EXPECT_EQ(as<P::RevConnectToMeCommand>(r).requestingNick, "alice");
             EXPECT_EQ(as<P::RevConnectToMeCommand>(r).requestedNick, "bob");
         }},

        // Chat: embedded commands stay chat
        {"<bob> hello world|", "chat", 18, [](const Base& r) {
             // A chat line "<nick> text" gives the nick between the angle brackets.
             EXPECT_EQ(as<P::ChatCommand>(r).nick, "bob");
             // No "+" or "!" after the nick, so no command word is taken from the text.
             EXPECT_EQ(as<P::ChatCommand>(r).commandWord, "");
         }},
        {"<bob> +ForceMove 127.0.0.1:9|", "chat", 29, [](const Base& r) { EXPECT_EQ(as<P::ChatCommand>(r).commandWord, "ForceMove"); }},
        {"<bob> +Quit bob|", "chat", 16, [](const Base& r) { EXPECT_EQ(as<P::ChatCommand>(r).commandWord, "Quit"); }},
        {"<bob> !Hello bob|", "chat", 17, [](const Base& r) { EXPECT_EQ(as<P::ChatCommand>(r).commandWord, "Hello"); }},
        {"<bob>|<eve> hi|", "chat", 6, [](const Base& r) { EXPECT_EQ(as<P::ChatCommand>(r).nick, "bob"); }},
        {"hub message|", "chat", 12, [](const Base& r) { EXPECT_EQ(as<P::ChatCommand>(r).nick, ""); }},
        {"<bob> hi", "", 0, {}},
        {"<bob hi|$Hello a|", "CommandBase", 8, {}},

        // Search
        {"$Search Hub:bob F?F?0?7?the$matrix|", "Search", 35, [](const Base& r) {
             // "Hub:" before the nick marks a passive search.
             const auto& s = as<P::SearchCommand>(r);
             // passive is 1 for the "Hub:nick" form and 0 for host:port.
             EXPECT_EQ(s.passive, 1);
             EXPECT_EQ(s.nick, "bob");
             // The type is the fourth "?"-separated field: F?F?0?7? gives 7.
             EXPECT_EQ(s.type, 7);
             // The query keeps its "$" as it appears in the input, with no conversion to blanks.
             EXPECT_EQ(s.query, "the$matrix");
         }},
        {"$Search 127.0.0.5:4000 T?T?1000?1?a_b|", "Search", 38, [](const Base& r) {
             // An active search names host:port instead of Hub:nick; the address and port parse as
             // in $ConnectToMe.
             const auto& s = as<P::SearchCommand>(r);
             EXPECT_EQ(s.passive, 0);
             EXPECT_EQ(s.address, 0x7F000005u);
             EXPECT_EQ(s.port, 4000);
             EXPECT_EQ(s.type, 1);
             EXPECT_EQ(s.query, "a_b");
         }},
        {"$Search Hub:bob F?F?0?9?TTH:ABC|", "Search", 32, [](const Base& r) {
             // Type 9 with a query that keeps its "TTH:" prefix.
             EXPECT_EQ(as<P::SearchCommand>(r).type, 9);
             EXPECT_EQ(as<P::SearchCommand>(r).query, "TTH:ABC");
         }},
        {"$Search Hub:bob|$Hello a b?c|", "CommandBase", 16, {}},

        // Private message
        {"$To: bob From: alice $<alice> hi there|", "To:", 39, [](const Base& r) {
             // The recipient follows "To:", the sender follows "From:", and the part after "$" is
             // a chat line "<nick> text" giving chatNick and message.
             const auto& t = as<P::ToCommand>(r);
             EXPECT_EQ(t.recipient, "bob");
             EXPECT_EQ(t.sender, "alice");
             EXPECT_EQ(t.chatNick, "alice");
             EXPECT_EQ(t.message, "hi there");
         }},
        {"$To: bob|$Hello x>|", "CommandBase", 9, {}},

        // Search answers
        {"$SR alice movies/a b.avi\x05" "700 10/30\x05TTH:XYZ (127.0.0.1:411)|", "SR", 59, [](const Base& r) {
             // Fields are divided by 0x05 bytes. A file answer puts path and size before the first
             // 0x05 and "free/total" slots before the second.
             const auto& s = as<P::SRCommand>(r);
             EXPECT_EQ(s.nick, "alice");
             EXPECT_EQ(s.path, "movies/a b.avi");
             // Kind 1 means a file answer, one that has a size after the path.
             EXPECT_EQ(s.kind, 1);
             EXPECT_EQ(s.size, 700);
             EXPECT_EQ(s.freeSlots, 10);
             EXPECT_EQ(s.totalSlots, 30);
             // The tth field is the hub-field text after "TTH:", without the prefix.
             EXPECT_EQ(s.tth, "XYZ");
             // Empty when no 0x05 and nick follow the "(host:port)" part.
             EXPECT_EQ(s.targetNick, "");
         }},
        {"$SR alice a.avi\x05" "7 1/3\x05TTH:XYZ (127.0.0.1:411)\x05" "bob|", "SR", 50, [](const Base& r) {
             // The text after the last 0x05, following the "(host:port)" part, is the target nick.
             EXPECT_EQ(as<P::SRCommand>(r).targetNick, "bob");
             EXPECT_EQ(as<P::SRCommand>(r).path, "a.avi");
         }},
        {"$SR alice my movies 2/5\x05" "Hub (127.0.0.1:411)|", "SR", 44, [](const Base& r) {
             // A folder answer has no size and no TTH: "my movies 2/5" puts the slots after the
             // last blank, and the path keeps its inner blank.
             const auto& s = as<P::SRCommand>(r);
             // Kind 0 means a folder answer: no 0x05 between path and slots.
             EXPECT_EQ(s.kind, 0);
             EXPECT_EQ(s.tth, "");
             EXPECT_EQ(s.path, "my movies");
             EXPECT_EQ(s.totalSlots, 5);
         }},
        // A folder answer from a hub whose name holds blanks keeps its slots and path.
        {"$SR alice my movies 2/5\x05" "Test hub (127.0.0.1:411)\x05" "bob|", "SR", 53, [](const Base& r) {
             // Folder answer with a target nick and a hub name that holds a blank before
             // "(host:port)".
             const auto& s = as<P::SRCommand>(r);
             EXPECT_EQ(s.kind, 0);
             EXPECT_EQ(s.path, "my movies");
             EXPECT_EQ(s.freeSlots, 2);
             EXPECT_EQ(s.totalSlots, 5);
             EXPECT_EQ(s.targetNick, "bob");
         }},
        {"$SR alice|", "CommandBase", 10, {}},

        // Transfers
        {"$Direction Upload 4567|", "Direction", 23, [](const Base& r) {
             // "Upload" maps to 0 and "Download" to 1; the number after it is read as a decimal.
             EXPECT_EQ(as<P::DirectionCommand>(r).direction, 0);
             EXPECT_EQ(as<P::DirectionCommand>(r).number, 4567);
         }},
        {"$Direction Download 1|", "Direction", 22, [](const Base& r) { EXPECT_EQ(as<P::DirectionCommand>(r).direction, 1); }},
        {"$FileLength 123456789012|", "FileLength", 25, [](const Base& r) { EXPECT_EQ(as<P::FileLengthCommand>(r).length, 123456789012); }},
        {"$FileLength 99999999999999999999999|", "FileLength", 36, [](const Base& r) { EXPECT_EQ(as<P::FileLengthCommand>(r).length, INT64_MAX); }},
        {"$ADCSND file TTH/ABC 100 200|", "ADCSND", 29, [](const Base& r) {
             // The TTH is taken from after "TTH/", and the start and length are the next two
             // numbers.
             EXPECT_EQ(as<P::ADCSNDCommand>(r).tth, "ABC");
             EXPECT_EQ(as<P::ADCSNDCommand>(r).start, 100);
             EXPECT_EQ(as<P::ADCSNDCommand>(r).length, 200);
         }},
        {"$ADCSND file files.xml.bz2 0 10|", "CommandBase", 32, {}},
        {"$ADCGET file TTH/ABC 0 1024|", "ADCGET", 28, [](const Base& r) {
             // Type 0 for "file" requests. The identifier keeps its "TTH/" prefix, unlike $ADCSND,
             // and the row before shows $ADCSND without TTH/ falls back to CommandBase.
             EXPECT_EQ(as<P::ADCGETCommand>(r).type, 0);
             EXPECT_EQ(as<P::ADCGETCommand>(r).identifier, "TTH/ABC");
             EXPECT_EQ(as<P::ADCGETCommand>(r).length, 1024);
         }},
        {"$ADCGET file files.xml.bz2 0 -1 ZL1|", "ADCGET", 36, [](const Base& r) {
             EXPECT_EQ(as<P::ADCGETCommand>(r).identifier, "files.xml.bz2");
             EXPECT_EQ(as<P::ADCGETCommand>(r).length, -1);
         }},
        {"$ADCGET list / 0 -1|", "ADCGET", 20, [](const Base& r) {
             // Type 1 for kinds other than "file", with the kind word kept; the identifier "/" is
             // stored as empty.
             EXPECT_EQ(as<P::ADCGETCommand>(r).type, 1);
             EXPECT_EQ(as<P::ADCGETCommand>(r).kind, "list");
             EXPECT_EQ(as<P::ADCGETCommand>(r).identifier, "");
         }},
        {"$ADCGET tthl TTH/ABC 0 -1|", "ADCGET", 26, [](const Base& r) {
             // "tthl" also gives type 1, and its identifier keeps "TTH/".
             EXPECT_EQ(as<P::ADCGETCommand>(r).type, 1);
             EXPECT_EQ(as<P::ADCGETCommand>(r).kind, "tthl");
             EXPECT_EQ(as<P::ADCGETCommand>(r).identifier, "TTH/ABC");
             EXPECT_EQ(as<P::ADCGETCommand>(r).length, -1);
         }},

        // Redirect
        {"$ForceMove 127.0.0.1:4111|", "ForceMove", 26, [](const Base& r) {
             // A bare host:port splits at the ":".
             EXPECT_EQ(as<P::ForceMoveCommand>(r).host, "127.0.0.1");
             EXPECT_EQ(as<P::ForceMoveCommand>(r).port, 4111);
         }},
        {"$ForceMove dchub://hub.example.org:4112|", "ForceMove", 40, [](const Base& r) {
             EXPECT_EQ(as<P::ForceMoveCommand>(r).host, "hub.example.org");
             EXPECT_EQ(as<P::ForceMoveCommand>(r).port, 4112);
         }},
        {"$ForceMove DCHUB://hub.example.org/|", "ForceMove", 36, [](const Base& r) {
             // The scheme matches case-insensitively, a trailing "/" is dropped, and with no port
             // the port is 411.
             EXPECT_EQ(as<P::ForceMoveCommand>(r).host, "hub.example.org");
             EXPECT_EQ(as<P::ForceMoveCommand>(r).port, 411);
         }},
        // No port: the protocol's 411; the next command's ':' is not read as ours.
        {"$ForceMove otherhub|$Hello a:1|", "ForceMove", 20, [](const Base& r) {
             // The port search stops at this command's "|"; the ":" in "$Hello a:1" is not taken
             // as a port.
             EXPECT_EQ(as<P::ForceMoveCommand>(r).host, "otherhub");
             EXPECT_EQ(as<P::ForceMoveCommand>(r).port, 411);
         }},
        {"$ForceMove dchub://|", "CommandBase", 20, {}},
        {"$ForceMove :411|", "CommandBase", 16, {}},

        // Port-check probe: no "|", takes everything it is handed
        {"$PC " + Token36, "PC", 40, [](const Base& r) { EXPECT_EQ(as<P::PortCheckerCommand>(r).token, Token36); }},
        {"$PC " + Token36 + "extra", "PC", 45, {}},
        {"$PC short", "", 0, {}},
        {"$PC short|$Hello a|", "CommandBase", 10, {}},
    };
}

// Runs every table row against a single parser instance, so parse must carry no state from one row
// into the next.
TEST(DCParserTest, parsesEveryKeywordAndEdgeCase)
{
    DCParser parser;
    // The parser reports its own name.
    EXPECT_EQ(parser.name(), "DCParser");
    for (const Case& c : cases()) {
        // Prints the input with any failure, since many rows share the same keyword.
        SCOPED_TRACE(c.input);
        // An empty expected name means parse must throw the not-whole exception instead of
        // returning a record.
        if (c.name.empty()) {
            try {
                // If a record does come back, it is deleted so this failure path does not leak;
                // parse hands ownership of the record to the caller.
                delete parser.parse(c.input.data(), static_cast<uint32_t>(c.input.size()));
                ADD_FAILURE() << "expected a command that is not whole";
            } catch (const IParser::Exception& e) {
                // The exception text is the fixed message "Not whole command".
                EXPECT_STREQ(e.what(), "Not whole command");
            }
            // Nothing else is checked for a row that should throw.
            continue;
        }
        // The unique_ptr takes ownership of the returned record and frees it at the end of the
        // iteration.
        std::unique_ptr<Base> record(parser.parse(c.input.data(), static_cast<uint32_t>(c.input.size())));
        // Stops the test on a null record, because the lines below dereference it.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->consumed, c.consumed);
        // Compares pointers, not text: the record's data must point at the buffer given to parse.
        EXPECT_EQ(record->data, c.input.data());
        // A throw from as() in a check becomes a recorded failure, so the remaining rows still
        // run.
        if (c.check) {
            try {
                c.check(*record);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// Feeds one buffer to parse repeatedly, each time starting at the first unread byte.
TEST(DCParserTest, dispatchesCommandsOfOneBufferInOrder)
{
    DCParser parser;
    // Trace: "|" consumes 1, "$Hello bob|" 11, "<bob> +Quit bob|" 16 and "$Quit bob|" 10. That
    // puts pos at 38 and leaves "$Hel" (4 bytes) for the 42-byte buffer.
    const std::string input = "|$Hello bob|<bob> +Quit bob|$Quit bob|$Hel";
    std::vector<std::string> names;
    uint32_t pos = 0;
    // The not-whole exception on the trailing fragment ends the loop; the position it left is
    // checked below.
    try {
        while (pos < input.size()) {
            std::unique_ptr<Base> r(parser.parse(input.data() + pos, uint32_t(input.size() - pos)));
            names.push_back(r->name);
            // Advancing by consumed is how a caller finds where the next command starts.
            pos += r->consumed;
        }
    } catch (const IParser::Exception&) {
    }
    // "+Quit" inside chat stays a chat record and is not dispatched as $Quit.
    EXPECT_EQ(names, (std::vector<std::string>{"pipe", "Hello", "chat", "Quit"}));
    EXPECT_EQ(input.substr(pos), "$Hel");
}

TEST(DCParserTest, buildsCommandsByteForByte)
{
    // Built from 39 base32 characters; the $ADCGET and $ADCSND builders write the same text back
    // after "TTH/".
    const TTHValue tth("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    // Pairs of built output and exact expected bytes. makeKeyCommand("ab") gives "$Key v0|",
    // matching lockToKey("ab") below. The MyINFO builder writes M:A for mode 1 and M:P for modes 0
    // and 2, and appends the description ahead of the "<" tag.
    const std::vector<std::pair<std::string, std::string>> table = {
        {DCCommands::makeLockCommand(), "$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|"},
        {DCCommands::makeMaxedOutCommand(), "$MaxedOut|"},
        {DCCommands::makeMyNickCommand("bob"), "$MyNick bob|"},
        {DCCommands::makeValidateNickCommand("bob"), "$ValidateNick bob|"},
        {DCCommands::makeKeyCommand("ab"), "$Key v0|"},
        {DCCommands::makeErrorCommand("oops"), "$Error oops|"},
        {DCCommands::makeFileNotAvailableCommand(), "$Error File Not Available|"},
        {DCCommands::makeADCGETCommand(tth, 0, 1048576),
         "$ADCGET file TTH/ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG 0 1048576|"},
        {DCCommands::makeADCSNDCommand(tth, 4194304, -1),
         "$ADCSND file TTH/ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG 4194304 -1|"},
        {DCCommands::makeMyINFOCommand("bob", "", "Tamsken", "1.0.7", 1, 30, 123456789012),
         "$MyINFO $ALL bob <Tamsken V:1.0.7,M:A,H:1/0/0,S:30>$ $100\x01$$123456789012$|"},
        {DCCommands::makeMyINFOCommand("bob", "hi", "Tamsken", "1.0.7", 0, 1, 0),
         "$MyINFO $ALL bob hi<Tamsken V:1.0.7,M:P,H:1/0/0,S:1>$ $100\x01$$0$|"},
        {DCCommands::makeMyINFOCommand("bob", "", "Tamsken", "1.0.7", 2, 1, 0),
         "$MyINFO $ALL bob <Tamsken V:1.0.7,M:P,H:1/0/0,S:1>$ $100\x01$$0$|"},
    };
    // Structured bindings split each pair; a whole-string compare catches any extra, missing or
    // reordered byte.
    for (const auto& [built, expected] : table)
        EXPECT_EQ(built, expected);
}

// Expected keys were computed outside this code base with an independent script of the
// published transform.
TEST(DCParserTest, lockToKeyMatchesReferenceVectors)
{
    // Each lock is paired with its expected key. Escaped bytes appear as "/%DCN" plus three
    // zero-padded digits plus "%/", for example 5 as "/%DCN005%/".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"EXTENDEDPROTOCOLABCABCABCABCABCABC",
         "\x14\xd1\xc0\x11\xb0\xa0\x10\x10" "A \xd1\xb1\xb1\xc0\xc0" "0\xd0" "0\x10 0\x10 0\x10 0\x10 0\x10 0\x10"},
        {"EXTENDEDPROTOCOL_testhub",
         "u\xd1\xc0\x11\xb0\xa0\x10\x10" "A \xd1\xb1\xb1\xc0\xc0" "01\xb2\x11" "ap\xc1\xd1q"},
        {"ab", "v0"},
        // Every escaped value: 124, 36, 5, 96 and 126, and 0.
        {"A\x86\xc4\x94\x92ux",
         "\x94/%DCN124%//%DCN036%//%DCN005%//%DCN096%//%DCN126%/\xd0"},
        {"AAAA", "D/%DCN000%//%DCN000%//%DCN000%/"},
        // Only the bytes before the first zero byte count.
        {std::string("ab\0cd", 5), "v0"},
        // Too short for the transform: no key, and nothing read outside the lock.
        {"A", ""},
        {"", ""},
    };
    // The lock is printed with any failure, since several keys contain unprintable bytes.
    for (const auto& [lock, key] : table) {
        SCOPED_TRACE(lock);
        EXPECT_EQ(DCCommands::lockToKey(lock), key);
    }
    // A key without escaped bytes has exactly the lock's length.
    EXPECT_EQ(DCCommands::lockToKey("EXTENDEDPROTOCOL_testhub").size(), 24u);
}

} // namespace

// A line a stranger makes as long as the input cap allows, full of every separator, must
// cost work in proportion to its length: one loop turn parses it. The parser counts the
// bytes it looks at; the old $SR rule for hub names with blanks looked at every blank
// once per blank (thousands of times the line here, and 89 s for 1 MB).
TEST(DCParserTest, everyKeywordLooksAtEachByteABoundedNumberOfTimes)
{
    // Every keyword the parser knows, plus "chat" for the "<nick> " line form and "NoSuchKeyword"
    // for the generic-record path.
    const char* const keywords[] = {
        "Lock",  "Key",        "PK",          "Supports",  "ValidateNick", "Hello",     "Quit",       "QuitVirtual",
        "GetINFO", "Kick",     "CheckUser",   "MyNick",    "ValidateDenide", "MyPass",  "GetPass",    "Version",
        "GetNickList", "UserIP", "MyINFO",    "MiINFO",    "OpList",       "NickList",       "ConnectToMe", "RevConnectToMe", "chat",
        "Search", "To:",       "SR",          "Direction", "FileLength",   "HubName",   "Error",      "MaxedOut",
        "ADCSND", "ADCGET",    "ForceMove",   "PC",        "Get",          "Send",      "NoSuchKeyword",
    };
    // Every separator mixed, or blanks on both sides of a single 0x05.
    const auto lines = [](const std::string& keyword, size_t size) {
        // Chat lines start with "<bob> " instead of "$keyword ".
        const std::string start = keyword == "chat" ? "<bob> " : "$" + keyword + " ";
        std::string mixed = start;
        // The pattern is two literals so that "\x05" cannot take the following "c" as another hex
        // digit. It is 19 bytes in all and carries a blank, 0x05, "$", ":", ">", "?" and "$$".
        const std::string pattern = "a b\x05" "c$d:e>f?g h\x05$$ ";
        // Repeats until one more pattern would reach size, so the mixed line including its "|"
        // stays within size.
        while (mixed.size() + pattern.size() < size)
            mixed += pattern;
        // Puts an even share of blanks on each side of a single 0x05. For "$Lock " (6 bytes) that
        // is 32765 blanks each side, a 65538-byte line.
        const std::string half((size - start.size()) / 2, ' ');
        return std::vector<std::string> {mixed + "|", start + half + "\x05" + half + "|"};
    };
    constexpr size_t Size = 64 * 1024;
    // The per-byte ceiling for bytes looked at; a rule that looked at each blank once per blank
    // would exceed it many times over on these lines.
    constexpr uint64_t Bound = 8;   // looks per byte; a quadratic rule needs thousands here
    // Largest ratio seen, kept in hundredths so integer math can report two decimals.
    uint64_t most = 0;
    for (const char* keyword : keywords) {
        for (const std::string& line : lines(keyword, Size)) {
            // The label says which of the two lines failed: the halves line is the only one
            // holding " \x05 ".
            SCOPED_TRACE(std::string(keyword) + (line.find(" \x05 ") == std::string::npos ? " mixed" : " halves"));
            // A fresh parser per line, so bytesExamined() covers only this one parse.
            DCParser parser;
            std::unique_ptr<IParser::ParsedCommandBase> command(parser.parse(line.data(), uint32_t(line.size())));
            // One call must take the whole line, so the count covers one full parse.
            EXPECT_EQ(command->consumed, line.size());
            // Every byte past the keyword was read at least once: the count sees the whole
            // parse. (The port check probe takes what is handed in without reading it.)
            if (std::string(keyword) != "PC") {
                // Allows a slack of 16 bytes below the line length.
                EXPECT_GE(parser.bytesExamined(), line.size() - 16);
            }
            // Caps the bytes looked at at Bound times the line length, for every keyword and both
            // line shapes.
            EXPECT_LE(parser.bytesExamined(), Bound * line.size());
            most = std::max(most, parser.bytesExamined() * 100 / line.size());
        }
    }
    // Prints the worst ratio found.
    std::printf("most bytes looked at: %.2f per byte of the line\n", double(most) / 100);
}

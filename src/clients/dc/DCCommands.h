#pragma once

#include <cstdint>
#include <string>

class TTHValue;

// The NMDC texts the engine sends, each ending with "|". Numbers are decimal; texts go
// out as given (callers pass them in the hub's code page).
class DCCommands
{
public:
    // The code page of texts on the wire (nicks, paths, queries); the engine keeps UTF-8.
    static constexpr const char* HubCharset = "cp1251";

    // "$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|"
    static std::string makeLockCommand();
    // "$MaxedOut|"
    static std::string makeMaxedOutCommand();
    // "$MyNick <nick>|"
    static std::string makeMyNickCommand(const std::string& nick);
    // "$ValidateNick <nick>|"
    static std::string makeValidateNickCommand(const std::string& nick);
    // "$Key <lockToKey(lock)>|"
    static std::string makeKeyCommand(const std::string& lock);
    // "$Error <text>|"
    static std::string makeErrorCommand(const std::string& text);
    // "$Error File Not Available|"
    static std::string makeFileNotAvailableCommand();
    // "$ADCGET file TTH/<tth> <start> <length>|"
    static std::string makeADCGETCommand(const TTHValue& tth, int64_t start, int64_t length);
    // "$ADCSND file TTH/<tth> <start> <length>|"
    static std::string makeADCSNDCommand(const TTHValue& tth, int64_t start, int64_t length);
    // "$MyINFO $ALL <nick> <description><<client> V:<version>,M:<A|P>,H:1/0/0,S:<slots>>$ $100<0x01>$$<share>$|";
    // mode 1 is "A", any other mode "P".
    static std::string makeMyINFOCommand(const std::string& nick, const std::string& description,
                                         const std::string& clientName, const std::string& version,
                                         int32_t mode, uint32_t slots, int64_t shareSize);

    // The NMDC lock-to-key transform over the lock's bytes up to its first zero byte.
    // Key bytes 0, 5, 36, 96, 124 and 126 are written as "/%DCN000%/" and so on. A lock
    // of fewer than two bytes has no key: the empty text.
    static std::string lockToKey(const std::string& lock);
};

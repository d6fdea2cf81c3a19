/*
 * Builds the NMDC command texts by plain string concatenation, each ending with "|", and derives
 * the $Key answer from a peer's $Lock. makeKeyCommand goes through lockToKey and
 * makeFileNotAvailableCommand through makeErrorCommand; the other builders stand alone, and none
 * keeps state.
 */
#include "clients/dc/DCCommands.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "TTHValue.h"

std::string DCCommands::makeLockCommand()
{
    return "$Lock EXTENDEDPROTOCOLtamsken Pk=1.0.7|";
}

std::string DCCommands::makeMaxedOutCommand()
{
    return "$MaxedOut|";
}

std::string DCCommands::makeMyNickCommand(const std::string& nick)
{
    return "$MyNick " + nick + "|";
}

std::string DCCommands::makeValidateNickCommand(const std::string& nick)
{
    return "$ValidateNick " + nick + "|";
}

std::string DCCommands::makeKeyCommand(const std::string& lock)
{
    return "$Key " + lockToKey(lock) + "|";
}

std::string DCCommands::makeErrorCommand(const std::string& text)
{
    return "$Error " + text + "|";
}

std::string DCCommands::makeFileNotAvailableCommand()
{
    return makeErrorCommand("File Not Available");
}

std::string DCCommands::makeADCGETCommand(const TTHValue& tth, int64_t start, int64_t length)
{
    return "$ADCGET file TTH/" + tth.toBase32() + " " + std::to_string(start) + " " +
           std::to_string(length) + "|";
}

std::string DCCommands::makeADCSNDCommand(const TTHValue& tth, int64_t start, int64_t length)
{
    return "$ADCSND file TTH/" + tth.toBase32() + " " + std::to_string(start) + " " +
           std::to_string(length) + "|";
}

std::string DCCommands::makeMyINFOCommand(const std::string& nick, const std::string& description,
                                          const std::string& clientName, const std::string& version,
                                          int32_t mode, uint32_t slots, int64_t shareSize)
{
    // The tag: client, version, mode letter, hub counts (normal/registered/operator), slots.
    // The connection field ends in the status byte: 0x01, "normal", no TLS or away flags.
    return "$MyINFO $ALL " + nick + " " + description + "<" + clientName + " V:" + version +
           ",M:" + (mode == 1 ? "A" : "P") + ",H:1/0/0,S:" + std::to_string(slots) + ">$ $100\x01$$" +
           std::to_string(shareSize) + "$|";
}

std::string DCCommands::lockToKey(const std::string& lock)
{
    // strnlen stops at the first zero byte, so anything after an embedded zero in the lock is
    // ignored.
    const size_t n = strnlen(lock.data(), lock.size());
    // Two bytes are the least the transform can use, since key byte 0 also reads the last two lock
    // bytes.
    if (n < 2)
        return {};
    const auto* l = reinterpret_cast<const unsigned char*>(lock.data());
    std::vector<unsigned char> key(n);
    // Each key byte from index 1 on is its lock byte XORed with the byte before it.
    for (size_t i = 1; i < n; ++i)
        key[i] = l[i] ^ l[i - 1];
    // Key byte 0 wraps around: the first lock byte XORed with the last two and with 5.
    key[0] = l[0] ^ l[n - 1] ^ l[n - 2] ^ 5;

    std::string text;
    text.reserve(n);
    for (unsigned char k : key) {
        // Swaps the two nibbles of the byte, so 0x12 becomes 0x21.
        k = static_cast<unsigned char>((k >> 4) | (k << 4));
        // Bytes that would break the protocol's framing travel escaped.
        if (k == 0 || k == 5 || k == 36 || k == 96 || k == 124 || k == 126) {
            char escaped[16];
            // %03d pads to three digits: 5 becomes "/%DCN005%/" and 124 becomes "/%DCN124%/".
            snprintf(escaped, sizeof escaped, "/%%DCN%03d%%/", k);
            text += escaped;
        } else {
            text += static_cast<char>(k);
        }
    }
    return text;
}

#pragma once

#include <cstdint>
#include <exception>
#include <string>

// The interface a protocol layer implements to cut a connection's input into commands.
// parse() either returns a command record covering at least one byte of the data, or
// throws IParser::Exception("Not whole command") when the data holds no complete command
// yet. The caller owns the returned record and deletes it after dispatch.
class IParser
{
public:
    // One parsed command: where it starts, how many bytes it consumed, and its name
    // (the key of the connection's handler table).
    class ParsedCommandBase
    {
    public:
        ParsedCommandBase() = default;
        virtual ~ParsedCommandBase() = default;

        const char* data = nullptr;
        uint32_t consumed = 0;
        std::string name = "CommandBase";
    };

    class Exception : public std::exception
    {
    public:
        explicit Exception(std::string message) : m_message(std::move(message)) {}
        const char* what() const noexcept override { return m_message.c_str(); }

    private:
        std::string m_message;
    };

    explicit IParser(std::string name = {}) : m_name(std::move(name)) {}
    virtual ~IParser() = default;

    // Default: one command covering all the given data, named "CommandBase".
    virtual ParsedCommandBase* parse(const char* data, uint32_t length);

    const std::string& name() const { return m_name; }

    static constexpr const char* NotWholeCommand = "Not whole command";

private:
    std::string m_name;
};

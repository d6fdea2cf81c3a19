#pragma once

#include <cstdint>
#include <string>

// The engine's exception family: each carries one message text.
class Exception
{
public:
    explicit Exception(std::string message = {}) : m_message(std::move(message)) {}
    virtual ~Exception() = default;
    virtual const std::string& getError() const { return m_message; }

private:
    std::string m_message;
};

// A failed file-system call: the system's error text and its error code (errno on Linux,
// 0 for the fixed texts "Path not found" and "Access denied").
class FileException : public Exception
{
public:
    FileException(std::string systemText, int32_t code)
        : Exception(std::string()), m_text(std::move(systemText)), m_code(code) {}
    const std::string& getError() const override { return m_text; }
    int32_t getErrorCode() const { return m_code; }

private:
    std::string m_text;
    int32_t m_code;
};

class ThreadException : public Exception
{
public:
    using Exception::Exception;
};

class TTHValueException : public Exception
{
public:
    using Exception::Exception;
};

class SimpleXMLException : public Exception
{
public:
    using Exception::Exception;
};

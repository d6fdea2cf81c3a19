#pragma once

#include <string>

// A temporary folder of the test's own, removed with everything in it at destruction.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Absolute path without a trailing '/'.
    const std::string& path() const { return m_path; }
    // Writes a file below the sandbox (creating folders) and returns its absolute path.
    std::string writeFile(const std::string& relative, const std::string& content) const;
    std::string readFile(const std::string& relative) const;

private:
    std::string m_path;
};

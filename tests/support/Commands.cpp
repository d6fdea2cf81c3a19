/*
 * Runs shell commands through popen and keeps what they print; shellQuote turns any text into one
 * shell word, which rhashTTH needs to hand a path to rhash.
 */
#include "Commands.h"

#include <cstdio>

std::string commandOutput(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int result = ::pclose(pipe);
    if (status)
        *status = result;
    return output;
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string rhashTTH(const std::string& path)
{
    const std::string output = commandOutput("rhash --uppercase --tth " + shellQuote(path));
    return output.substr(0, output.find(' '));
}

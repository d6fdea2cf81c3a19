// Fuzzes the API's URL, query and magnet reading: any bytes after "/play?" read without
// fault, and a magnet that passes names a valid TTH, a plain file name and a size of 0
// or more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TTHValue.h"
#include "clients/http/HTTPConnection.h"
#include "clients/http/HTTPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url = "/play?" + std::string(reinterpret_cast<const char*>(data), size);
    HTTPParser::HTTPCommand command;
    HTTPParser::parseUrl(url, command);
    TTHValue tth;
    std::string name;
    int64_t length = -1;
    if (HTTPConnection::parseMagnet(command, tth, name, length)) {
        if (!tth.isValid() || length < 0 || name.empty() || name == "." || name == ".."
            || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}

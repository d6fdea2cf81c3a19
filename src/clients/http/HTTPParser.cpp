#include "clients/http/HTTPParser.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>


namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Content-Length as plain digits; false for anything else or beyond the limit.
bool readBodyLength(const std::string& value, uint64_t& length)
{
    if (value.empty() || value.size() > 20)
        return false;
    length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
        if (length > HTTPParser::MaxBodySize)
            return false;
    }
    return true;
}

void parseRequestLine(const std::string& line, HTTPParser::HTTPCommand& command)
{
    // "GET /status?auth_token=1 HTTP/1.1": the URL lies between the first two blanks.
    const size_t first = line.find(' ');
    command.method = line.substr(0, first);
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) {
        command.badRequest = true;
        return;
    }
    command.url = line.substr(first + 1, second - first - 1);
    HTTPParser::parseUrl(command.url, command);
}

} // namespace

IParser::ParsedCommandBase* HTTPParser::parse(const char* data, uint32_t length)
{
    auto command = std::make_unique<HTTPCommand>();
    switch (parseRequest(data, length, *command)) {
    case Result::Incomplete:
        throw IParser::Exception(IParser::NotWholeCommand);
    case Result::Bad:
        command = std::make_unique<HTTPCommand>();
        command->badRequest = true;
        command->oversized = true;
        command->data = data;
        command->consumed = length;
        break;
    case Result::Ok:
        break;
    }
    return command.release();
}

HTTPParser::Result HTTPParser::parseRequest(const char* data, size_t length, HTTPCommand& command)
{
    const size_t limit = length < MaxHeadSize ? length : MaxHeadSize;
    size_t position = 0;
    size_t headEnd = 0;
    uint64_t bodyLength = 0;
    bool first = true;
    while (headEnd == 0) {
        const void* found = std::memchr(data + position, '\n', limit - position);
        if (!found)
            return length > MaxHeadSize ? Result::Bad : Result::Incomplete;
        const size_t lineFeed = static_cast<size_t>(static_cast<const char*>(found) - data);
        // Lines may end in a bare LF, as many clients send them and most servers take
        // them: a head ending so would otherwise wait for ever.
        size_t end = lineFeed;
        if (end > position && data[end - 1] == '\r')
            --end;
        const std::string line(data + position, end - position);
        position = lineFeed + 1;
        if (line.empty()) {
            headEnd = position;
        } else if (first) {
            first = false;
            parseRequestLine(line, command);
        } else {
            const size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            const std::string name = line.substr(0, colon);
            // Only "Range" in exactly this case is read, as the player sends it.
            if (name == "Range")
                parseRange(line.substr(colon + 2), command.rangeStart, command.rangeEnd);
            else if (strcasecmp(name.c_str(), "Content-Length") == 0 && !readBodyLength(line.substr(colon + 2), bodyLength))
                return Result::Bad;
        }
    }
    // A head without a request line (a blank first line) is a bad request, too.
    if (first)
        command.badRequest = true;
    if (length - headEnd < bodyLength)
        return Result::Incomplete;
    command.data = data;
    command.consumed = static_cast<uint32_t>(headEnd + bodyLength);
    return Result::Ok;
}

std::string HTTPParser::decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

void HTTPParser::parseUrl(const std::string& url, HTTPCommand& command)
{
    const size_t question = url.find('?');
    const std::string path = url.substr(0, question);
    int32_t index = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            command.path[index++] = decode(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (question != std::string::npos)
        parseQuery(url.substr(question + 1), command.query);
}

void HTTPParser::parseQuery(const std::string& query, std::map<std::string, std::string>& out)
{
    // A key runs to the next "=" (an "&" in it stays part of it); a value to the next
    // "&". An empty value counts only as the last pair.
    size_t position = 0;
    while (position < query.size()) {
        const size_t equals = query.find('=', position);
        if (equals == std::string::npos || equals == position)
            return;
        const size_t amp = query.find('&', equals + 1);
        const size_t valueEnd = amp == std::string::npos ? query.size() : amp;
        const std::string value = decode(query.substr(equals + 1, valueEnd - equals - 1));
        if (!value.empty() || amp == std::string::npos)
            out[decode(query.substr(position, equals - position))] = value;
        if (amp == std::string::npos)
            return;
        position = amp + 1;
    }
}

void HTTPParser::parseRange(const std::string& value, int64_t& start, int64_t& end)
{
    // "bytes=100-", "bytes=-100", "bytes=0-99"; of a list of ranges the first one.
    static const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return;
    const std::string ranges = value.substr(prefix.size());
    const size_t dash = ranges.find('-');
    if (dash == std::string::npos)
        return;
    const std::string left = ranges.substr(0, dash);
    const std::string right = ranges.substr(dash + 1);
    // strtoll saturates: a number too large for 64 bits must stay too large (and so
    // unsatisfiable), not turn into 0 and ask for the whole file.
    start = left.empty() ? -1 : std::strtoll(left.c_str(), nullptr, 10);
    end = right.empty() ? -1 : std::strtoll(right.c_str(), nullptr, 10);
}

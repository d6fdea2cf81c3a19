/*
 * Turns status codes into text for the status line and the access log, copies what an answer needs
 * from a parsed request, and resolves "Range" values against a file's size into the byte range to
 * send.
 */
#include "clients/http/HTTPRequest.h"

#include <algorithm>

const char* HTTPStatusCode::text() const
{
    // Indexed by the Code value, so each entry must sit at its code's number: "202 Accepted" is
    // last because Accepted is 9, and shortText's table has to follow the same order.
    static const char* const texts[] = {
        "UNDEFINED", "200 OK", "206 Partial Content", "400 Bad Request", "403 Forbidden", "404 Not Found",
        "409 Conflict", "416 Requested Range Not Satisfiable", "500 Internal Server Error", "202 Accepted",
    };
    return texts[m_code];
}

const char* HTTPStatusCode::shortText() const
{
    static const char* const texts[] = {"UNDEFINED", "200", "206", "400", "403", "404", "409", "416", "500", "202"};
    return texts[m_code];
}

HTTPRequest::HTTPRequest(const HTTPParser::HTTPCommand& command, const timeval& arrival)
    : url(command.url), path(command.path), time(arrival)
{
}

// For a 1000-byte file: (-1, 100) gives bytes 900 to 999, (0, 5000) gives all 1000 bytes, and
// (1000, -1) gives none.
std::optional<ByteRange> HTTPRequest::resolveRange(int64_t start, int64_t end, uint64_t size)
{
    constexpr int64_t NotGiven = -1;
    if (start == NotGiven && end == NotGiven)
        return ByteRange {0, size};
    // Other negative values come from ranges such as "bytes=5--3"; an empty file has no
    // byte to start at.
    if (start < NotGiven || end < NotGiven || size == 0)
        return std::nullopt;
    uint64_t first = 0;
    uint64_t last = size - 1;
    if (start == NotGiven) {
        // A suffix: the last `end` bytes.
        const auto suffix = static_cast<uint64_t>(end);
        if (suffix == 0)
            return std::nullopt;
        // A suffix longer than the file asks for the whole file.
        first = suffix >= size ? 0 : size - suffix;
    } else {
        first = static_cast<uint64_t>(start);
        if (end != NotGiven)
            last = std::min(static_cast<uint64_t>(end), last);
    }
    // A start at or past the end of the file, or after the end it names.
    if (first > last)
        return std::nullopt;
    return ByteRange {first, last - first + 1};
}

std::string HTTPRequest::pathText() const
{
    // Without a "?", find gives npos and the whole URL is kept.
    return url.substr(0, url.find('?'));
}

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <sys/time.h>

#include "clients/http/HTTPParser.h"

// An answer's status: an index into the status table; 0 means not decided yet.
class HTTPStatusCode
{
public:
    enum Code : int32_t {
        Undefined = 0,
        OK = 1,
        PartialContent = 2,
        BadRequest = 3,
        Forbidden = 4,
        NotFound = 5,
        Conflict = 6,
        RangeNotSatisfiable = 7,
        InternalServerError = 8,
        // A change made and kept, not stored yet: the list's save failed (a full or
        // read-only disk) and is tried again until the disk takes it.
        Accepted = 9,
    };

    void set(Code code) { m_code = code; }
    Code get() const { return m_code; }
    bool isSet() const { return m_code != Undefined; }
    // "206 Partial Content" for the status line, "206" for the access log.
    const char* text() const;
    const char* shortText() const;

private:
    Code m_code = Undefined;
};

// The part of a file that an answer sends.
struct ByteRange
{
    uint64_t start = 0;
    uint64_t length = 0;
};

// One answer on an HTTP connection, made when its request is dispatched and written by the
// connection once its status is set.
class HTTPRequest
{
public:
    HTTPRequest(const HTTPParser::HTTPCommand& command, const timeval& time);

    // The range of a file of `size` bytes that the "Range" values (-1 = not given) ask for;
    // none when it cannot be satisfied (a start after the end, a suffix of 0 bytes).
    static std::optional<ByteRange> resolveRange(int64_t start, int64_t end, uint64_t size);

    // The request path without its query, for the access log.
    std::string pathText() const;

    std::string url;
    std::map<int32_t, std::string> path;
    HTTPStatusCode status;
    uint32_t headLength = 0;
    uint64_t contentLength = 0;
    // Stream answers: the file size and the first and last byte sent.
    uint64_t total = 0;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;
    // Head and body bytes handed to the socket.
    uint64_t sent = 0;
    std::string body;
    std::string contentType = "application/xml";
    timeval time {};
    bool keepAlive = true;
    bool headOnly = false;
    // The route changed the download lists: its answer waits until they are stored.
    bool changesLists = false;
    // The lists were found stored (or their save failed).
    bool listsChecked = false;
    // Stores of what the request changed that its answer waits for.
    int storesPending = 0;
};

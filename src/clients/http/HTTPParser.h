#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "IParser.h"

// Cuts HTTP/1.1 requests out of a connection's input. Only what the API needs is kept:
// method, URL, decoded path segments and query, and the first "Range" of the head.
//
// A request is whole once the blank line after its head has arrived (and the body that a
// Content-Length announces); it consumes exactly those bytes, so a second request sent
// right behind it is parsed on its own.
class HTTPParser : public IParser
{
public:
    struct HTTPCommand : IParser::ParsedCommandBase
    {
        HTTPCommand() { name = "http"; }

        std::string method;
        std::string url;
        // Decoded non-empty path segments, indexed from 0.
        std::map<int32_t, std::string> path;
        std::map<std::string, std::string> query;
        // "Range: bytes=<start>-<end>"; -1 for a side not given.
        int64_t rangeStart = -1;
        int64_t rangeEnd = -1;
        // The request line has fewer than two blanks.
        bool badRequest = false;
        // Head or body beyond the limits: a bad request after which the connection closes,
        // since where the next request would start is unknown.
        bool oversized = false;
    };

    enum class Result { Incomplete, Ok, Bad };

    // A head (request line and headers) larger than this is refused.
    static constexpr size_t MaxHeadSize = 16 * 1024;
    // No route reads a body; one is skipped, up to this size.
    static constexpr uint64_t MaxBodySize = 64 * 1024;

    HTTPParser() : IParser("CHTTPParser") {}

    // Throws IParser::Exception("Not whole command") while the request is incomplete. A
    // head or body beyond the limits gives an oversized bad request that takes all input.
    ParsedCommandBase* parse(const char* data, uint32_t length) override;

    // The parser itself, without the socket layer's conventions.
    static Result parseRequest(const char* data, size_t length, HTTPCommand& command);

    // "%" and two hexadecimal digits become that byte; a "%" without them is dropped.
    static std::string decode(const std::string& text);
    static void parseUrl(const std::string& url, HTTPCommand& command);
    static void parseQuery(const std::string& query, std::map<std::string, std::string>& out);
    static void parseRange(const std::string& value, int64_t& start, int64_t& end);
};

// Fuzzes the HTTP request parser the way a connection drives it: parse from the front,
// drop the consumed bytes, stop at "Not whole command" or at a refused request. Every
// request must start at the given byte and consume at least one and at most the
// remaining bytes; its range must resolve without overflow on any file size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ParseLoop.h"
#include "clients/http/HTTPParser.h"
#include "clients/http/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HTTPParser parser;
    parseLikeAConnection(parser, data, size, true, [](const IParser::ParsedCommandBase& record) {
        const auto& command = static_cast<const HTTPParser::HTTPCommand&>(record);
        for (const uint64_t fileSize : {uint64_t {0}, uint64_t {1}, uint64_t {1000}, uint64_t {UINT64_MAX / 2}}) {
            const auto range = HTTPRequest::resolveRange(command.rangeStart, command.rangeEnd, fileSize);
            if (range && (range->start + range->length > fileSize || (fileSize != 0 && range->length == 0)))
                abort();
        }
    });
    return 0;
}

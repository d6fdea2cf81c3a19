// Fuzzes the HTTP request parser the way a connection drives it: parse from the front,
// drop the consumed bytes, stop at "Not whole command" or at a refused request. Every
// request must start at the given byte and consume at least one and at most the
// remaining bytes; its range must resolve without overflow on any file size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "clients/http/HTTPParser.h"
#include "clients/http/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HTTPParser parser;
    const char* text = reinterpret_cast<const char*>(data);
    size_t pos = 0;
    while (pos < size) {
        const uint32_t left = static_cast<uint32_t>(size - pos);
        std::unique_ptr<IParser::ParsedCommandBase> record;
        try {
            record.reset(parser.parse(text + pos, left));
        } catch (const IParser::Exception&) {
            break;
        }
        if (!record)
            break;   // refused: the connection closes
        if (record->data != text + pos || record->consumed < 1 || record->consumed > left)
            abort();
        const auto* command = static_cast<const HTTPParser::HTTPCommand*>(record.get());
        for (const uint64_t fileSize : {uint64_t {0}, uint64_t {1}, uint64_t {1000}, uint64_t {UINT64_MAX / 2}}) {
            const auto range = HTTPRequest::resolveRange(command->rangeStart, command->rangeEnd, fileSize);
            if (range && (range->start + range->length > fileSize || (fileSize != 0 && range->length == 0)))
                abort();
        }
        pos += record->consumed;
    }
    return 0;
}

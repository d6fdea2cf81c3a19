// Fuzzes the NMDC parser the way a connection drives it: parse from the front, drop the
// consumed bytes, stop at "Not whole command". Every record must start at the given
// byte and consume at least one and at most the remaining bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "clients/dc/DCParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DCParser parser;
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
        if (!record || record->data != text + pos || record->consumed < 1 || record->consumed > left)
            abort();
        pos += record->consumed;
    }
    return 0;
}

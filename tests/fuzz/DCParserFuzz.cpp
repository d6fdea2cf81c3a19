// Fuzzes the NMDC parser the way a connection drives it: parse from the front, drop the
// consumed bytes, stop at "Not whole command". Every record must start at the given
// byte and consume at least one and at most the remaining bytes.
#include <cstddef>
#include <cstdint>

#include "ParseLoop.h"
#include "clients/dc/DCParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DCParser parser;
    parseLikeAConnection(parser, data, size, false, [](const IParser::ParsedCommandBase&) {});
    return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "IParser.h"

// Drives a parser the way a connection does: parse from the front, drop the consumed
// bytes, stop at "Not whole command" (and, where `mayRefuse`, at a refused record: the
// connection closes). Every record must start at the given byte and consume at least one
// and at most the remaining bytes; `check` sees each record before its bytes are dropped.
template <typename Parser, typename Check>
void parseLikeAConnection(Parser& parser, const uint8_t* data, size_t size, bool mayRefuse, Check check)
{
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
        if (!record && mayRefuse)
            break;
        if (!record || record->data != text + pos || record->consumed < 1 || record->consumed > left)
            abort();
        check(*record);
        pos += record->consumed;
    }
}

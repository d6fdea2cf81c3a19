/*
 * Default parse: one heap command record spanning all given bytes.
 */
#include "IParser.h"

IParser::ParsedCommandBase* IParser::parse(const char* data, uint32_t length)
{
    auto* command = new ParsedCommandBase();
    command->data = data;
    command->consumed = length;
    return command;
}

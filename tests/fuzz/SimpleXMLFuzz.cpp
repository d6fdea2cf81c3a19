// Fuzzes the XML reader: any input either parses or throws SimpleXMLException, and a
// parsed tree written out reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SimpleXML.h"

namespace
{
// Walks the whole tree through the cursor; false when a tag has an empty name, the one
// name the writer cannot give back ("<" "/>" reads as an end tag).
bool walk(SimpleXML& xml, int depth)
{
    bool namesWritable = true;
    xml.resetCurrentChild();
    while (xml.getNextChild()) {
        if (xml.getChildName().empty())
            namesWritable = false;
        xml.getChildAttrib("a");
        xml.stepIn();
        namesWritable = walk(xml, depth + 1) && namesWritable;
        xml.stepOut();
    }
    return namesWritable;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SimpleXML xml;
    try {
        xml.fromXML(text);
    } catch (const SimpleXMLException&) {
        return 0;
    }
    const bool namesWritable = walk(xml, 0);
    const std::string written = xml.toXML();
    const std::string forApi = xml.toXML(SimpleXML::ForApi);
    if (forApi.empty() != written.empty())
        std::abort();
    if (!namesWritable)
        return 0;

    SimpleXML again;
    try {
        again.fromXML(written);
    } catch (const SimpleXMLException&) {
        std::abort();   // our own output must read back
    }
    if (again.toXML() != written)
        std::abort();
    return 0;
}

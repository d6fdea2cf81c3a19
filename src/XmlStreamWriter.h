#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SimpleXML.h"

class OutputStream;

// Writes an XML document element by element, in the layout of SimpleXML::toXML (one
// element per line, tab indentation, CR LF line ends, childless elements self-closed),
// without holding the document: a large share's lists and share.xml go out in 64 KiB
// pieces instead of as a tree plus its whole text.
class XmlStreamWriter
{
public:
    explicit XmlStreamWriter(OutputStream& stream, SimpleXML::Output mode = SimpleXML::ForFile);

    // xmlHeader, in front of the document element.
    void writeDeclaration();
    // Opens an element inside the one open now (or the document element).
    void startTag(const std::string& name);
    // To the element just started, before its text or children.
    void addAttrib(const std::string& name, const std::string& value);
    // The whole text of the element just started; such an element has no children.
    void setData(const std::string& data);
    void endTag();
    // An element already written in this layout at the depth open now (copied from an
    // earlier document), in pieces.
    void appendRaw(const char* data, size_t length);
    // Where the next element starts: the bytes of the document so far. A start tag still
    // open is closed (its element takes no more attributes).
    uint64_t position();
    // Hands what is buffered to the stream.
    void flush();

private:
    void closeStartTag();

    static constexpr size_t FlushSize = 64 * 1024;

    OutputStream& m_stream;
    SimpleXML::Output m_mode;
    std::string m_buffer;
    std::vector<std::string> m_open;
    bool m_startOpen = false;   // the innermost start tag still lacks its '>'
    bool m_hasData = false;
    uint64_t m_flushed = 0;   // bytes handed to the stream
};

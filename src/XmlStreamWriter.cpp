/*
 * Builds the XML text in a string buffer and hands it to the stream once the buffer reaches
 * FlushSize after an endTag or appendRaw, or when flush is called. m_open holds the names of the
 * open elements and sets the indentation. m_startOpen and m_hasData record whether the innermost
 * start tag still lacks its '>' and whether it got text; these decide whether the element is
 * self-closed, closed on its own line or closed after its text. Calls must go startTag, addAttrib,
 * setData, endTag. m_flushed plus the buffer size gives the document offset.
 */
#include "XmlStreamWriter.h"

#include "Log.h"
#include "OutputStream.h"

XmlStreamWriter::XmlStreamWriter(OutputStream& stream, SimpleXML::Output mode) : m_stream(stream), m_mode(mode)
{
}

void XmlStreamWriter::closeStartTag()
{
    // A start tag closed to make room for a child ends its line, because each child starts on a
    // line of its own.
    if (m_startOpen)
        m_buffer += ">\r\n";
    m_startOpen = false;
}

void XmlStreamWriter::writeDeclaration()
{
    ASSERT(m_open.empty());
    m_buffer += xmlHeader;
}

void XmlStreamWriter::startTag(const std::string& name)
{
    ASSERT(!m_hasData);
    closeStartTag();
    m_buffer.append(m_open.size(), '\t');
    m_buffer += '<';
    m_buffer += name;
    m_open.push_back(name);
    m_startOpen = true;
}

void XmlStreamWriter::addAttrib(const std::string& name, const std::string& value)
{
    ASSERT(m_startOpen && !m_hasData);
    m_buffer += ' ';
    m_buffer += name;
    m_buffer += "=\"";
    SimpleXML::appendEscaped(m_buffer, value, true, m_mode);
    m_buffer += '"';
}

void XmlStreamWriter::setData(const std::string& data)
{
    ASSERT(m_startOpen && !m_hasData);
    // Empty text writes nothing, so the start tag stays open and endTag self-closes the element.
    if (data.empty())
        return;
    m_buffer += '>';
    SimpleXML::appendEscaped(m_buffer, data, false, m_mode);
    m_startOpen = false;
    m_hasData = true;
}

void XmlStreamWriter::endTag()
{
    ASSERT(!m_open.empty());
    if (m_startOpen) {
        m_buffer += "/>\r\n";
    } else {
        // After text, the end tag goes on the same line; after children it is indented to the
        // element's own depth, one tab fewer than the number of open elements.
        if (!m_hasData)
            m_buffer.append(m_open.size() - 1, '\t');
        m_buffer += "</";
        m_buffer += m_open.back();
        m_buffer += ">\r\n";
    }
    m_open.pop_back();
    m_startOpen = false;
    m_hasData = false;
    if (m_buffer.size() >= FlushSize)
        flush();
}

void XmlStreamWriter::appendRaw(const char* data, size_t length)
{
    ASSERT(!m_hasData);
    closeStartTag();
    m_buffer.append(data, length);
    if (m_buffer.size() >= FlushSize)
        flush();
}

uint64_t XmlStreamWriter::position()
{
    ASSERT(!m_hasData);
    closeStartTag();
    return m_flushed + m_buffer.size();
}

void XmlStreamWriter::flush()
{
    if (!m_buffer.empty())
        m_stream.write(m_buffer.data(), m_buffer.size());
    m_flushed += m_buffer.size();
    m_buffer.clear();
}

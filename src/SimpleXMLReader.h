#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using StringPair = std::pair<std::string, std::string>;
using StringPairList = std::vector<StringPair>;

// A small recursive reader of the XML subset the engine writes: start, end and
// self-closing tags with quoted attributes, comments and processing instructions.
// Text between child elements is dropped; an element without children gets its whole
// content, unescaped, as its text. Reports tags to a callback; every error throws
// SimpleXMLException.
class SimpleXMLReader
{
public:
    class CallBack
    {
    public:
        virtual ~CallBack() = default;
        virtual void startTag(const std::string& name, const StringPairList& attribs,
                              bool selfClosing) = 0;
        virtual void endTag(const std::string& name, const std::string& data) = 0;
    };

    // Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
    static constexpr int MaxDepth = 200;

    explicit SimpleXMLReader(CallBack* callback);
    void parse(const std::string& text);
    // "UTF-8", or the encoding named by a processing instruction (informational only).
    const std::string& getEncoding() const { return m_encoding; }

    // Entity and line-end decoding of text read from a document.
    static std::string unescape(const std::string& text, bool isAttribute);

private:
    size_t parseContent(const std::string& text, const std::string& enclosing, size_t start,
                        int depth);
    size_t parseStartTag(const std::string& text, const std::string& enclosing, size_t start,
                         int depth);
    size_t parseAttribs(const std::string& text, const std::string& tagName, size_t start);

    StringPairList m_attribs;
    std::string m_data;
    CallBack* m_callback;
    std::string m_encoding = "UTF-8";
};

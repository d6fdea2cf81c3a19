#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exception.h"
#include "SimpleXMLReader.h"

class OutputStream;
class XmlStreamWriter;

// The declaration in front of every XML file and document of the engine:
// <?xml version="1.0" encoding="utf-8" standalone="yes"?> followed by CR LF (57 bytes).
extern const std::string xmlHeader;

// An in-memory XML tree with a cursor. Callers build a document tag by tag and write it,
// or read a text into the tree and walk it. Every error throws SimpleXMLException.
//
// The cursor is a current tag (at first the invisible root above the document element)
// and a current child among its children; "found" tells whether that child was selected
// by a step or a search, so that the next getNextChild()/findChild() moves past it.
class SimpleXML
{
public:
    // Engine files keep their bytes. Documents for the HTTP API carry peer text (nicks,
    // file names), so there every character XML 1.0 forbids (and every byte that is not
    // UTF-8) becomes U+FFFD: one bad name must not break the browser's XML parser.
    enum class Output { File, ForApi };
    static constexpr Output ForFile = Output::File;
    static constexpr Output ForApi = Output::ForApi;

    SimpleXML();
    ~SimpleXML();
    SimpleXML(const SimpleXML&) = delete;
    SimpleXML& operator=(const SimpleXML&) = delete;

    // Appends a tag to the current tag's children and makes it the current child.
    void addTag(const std::string& name, const std::string& data = std::string());
    // Appends an attribute to the current tag (not the root).
    void addAttrib(const std::string& name, const std::string& value);
    // Appends an attribute to the current child.
    void addChildAttrib(const std::string& name, const std::string& value);

    // The current child becomes the current tag, its first child the current child.
    void stepIn();
    // Back to the parent; the tag left becomes the (found) current child.
    void stepOut();
    void resetCurrentChild();
    bool getNextChild();
    // Moves forward to the next child named exactly `name`.
    bool findChild(const std::string& name);

    const std::string& getChildName() const;
    const std::string& getChildData() const;
    // The value of the current child's first attribute `name`, or the empty text.
    std::string getChildAttrib(const std::string& name) const;

    // The document without the declaration; empty when there is no document element.
    std::string toXML(Output mode = Output::File) const;
    void toXML(OutputStream& stream, Output mode = Output::File) const;
    // Replaces the document by the parse of `text`.
    void fromXML(const std::string& text);

    // Entity escaping for text (& < >) or attribute values (also ' and "); with ForApi,
    // characters XML 1.0 forbids become U+FFFD as well.
    static std::string escape(const std::string& text, bool isAttribute,
                              Output mode = Output::File);
    static void appendEscaped(std::string& out, const std::string& text, bool isAttribute,
                              Output mode = Output::File);

private:
    struct Tag;
    class TagReader;

    static void writeTag(XmlStreamWriter& writer, const Tag& tag);
    Tag& currentChild() const;
    void resetCursor();

    std::unique_ptr<Tag> m_root;
    Tag* m_current;
    size_t m_currentChild = 0;   // index into m_current's children; size() is the end
    bool m_found = false;
};

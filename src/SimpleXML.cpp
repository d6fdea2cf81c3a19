/*
 * Keeps an XML document as a tree of tags, each owning its children and pointing back to its
 * parent, with an invisible root whose only child is the document element. Building calls add tags
 * under the cursor's current tag. fromXML() empties the tree and lets SimpleXMLReader report tags
 * to a TagReader, which hangs them under the root. toXML() walks the tree from the document
 * element into an XmlStreamWriter. Escaping goes through appendEscaped(), which for ForApi output
 * first swaps forbidden or malformed characters for U+FFFD and then replaces the entity
 * characters.
 */
#include "SimpleXML.h"

#include <cstdint>

#include "OutputStream.h"
#include "XmlStreamWriter.h"

const std::string xmlHeader = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

// Each tag owns its children through unique_ptr; `parent` is a non-owning back pointer that is
// null only for the root.
struct SimpleXML::Tag
{
    Tag(std::string tagName, std::string tagData, Tag* parentTag)
        : name(std::move(tagName)), data(std::move(tagData)), parent(parentTag) {}

    std::vector<std::unique_ptr<Tag>> children;
    StringPairList attribs;
    std::string name;
    std::string data;
    Tag* parent;
};

// Builds the tree from the reader's callbacks.
class SimpleXML::TagReader : public SimpleXMLReader::CallBack
{
public:
    // Starts at the root, so the first tag read becomes the document element.
    explicit TagReader(Tag* root) : m_current(root) {}

    // A self-closing tag gets no endTag() from the reader, so it must not become the current tag;
    // otherwise the next end tag would close the wrong element.
    void startTag(const std::string& name, const StringPairList& attribs, bool selfClosing) override
    {
        auto tag = std::make_unique<Tag>(name, std::string(), m_current);
        tag->attribs = attribs;
        Tag* added = tag.get();
        m_current->children.push_back(std::move(tag));
        if (!selfClosing)
            m_current = added;
    }

    // An end tag while the root is current has no open element to close; the tag's text is stored
    // before moving up to its parent.
    void endTag(const std::string&, const std::string& data) override
    {
        if (!m_current->parent)
            throw SimpleXMLException("Invalid end tag");
        m_current->data = data;
        m_current = m_current->parent;
    }

private:
    Tag* m_current;
};

namespace
{
constexpr char ReplacementChar[] = "\xEF\xBF\xBD";   // U+FFFD in UTF-8

// Length of the well-formed UTF-8 character at `i`, 0 when the bytes there are not one;
// `allowed` tells whether XML 1.0 allows it
// (#x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]).
size_t utf8CharLength(const std::string& text, size_t i, bool& allowed)
{
    // Below 0x80 a byte is a whole character; of the control bytes, XML allows only tab, LF and
    // CR.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        allowed = b0 >= 0x20 || b0 == 0x09 || b0 == 0x0A || b0 == 0x0D;
        return 1;
    }
    size_t length;
    uint32_t cp;
    uint32_t least;
    // C0 and C1 are refused as lead bytes because they could only encode values below 0x80, and
    // bytes from F5 upward would start values above 0x10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1Fu, least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0Fu, least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed.
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0u) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which
        // is at least 0x800, so the length is 3.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF and UTF-16
    // surrogates.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // U+FFFE and U+FFFF are well-formed UTF-8 but forbidden by XML.
    allowed = cp != 0xFFFE && cp != 0xFFFF;
    return length;
}

// A check-only pass, so that text which is already clean (the usual case) is escaped without
// building a copy.
bool isCleanForApi(const std::string& text)
{
    bool allowed = false;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8CharLength(text, i, allowed);
        // `allowed` is only written when the length is not 0, so the length is tested first to
        // avoid reading a stale value.
        if (n == 0 || !allowed)
            return false;
        i += n;
    }
    return true;
}

// A forbidden character becomes U+FFFD, and so does each byte that starts no
// well-formed UTF-8 character.
std::string cleanForApi(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    bool allowed = false;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8CharLength(text, i, allowed);
        // Skipping one byte resynchronises: "\xE2\x82A" fails at E2 and again at 82, then keeps
        // 'A', giving two U+FFFD followed by A.
        if (n == 0) {
            out += ReplacementChar;
            i += 1;
            continue;
        }
        if (allowed)
            out.append(text, i, n);
        else
            out += ReplacementChar;
        i += n;
    }
    return out;
}

void appendEntities(std::string& out, const std::string& text, bool isAttribute)
{
    // In text mode quotes need no escaping, so text without <, & or > is appended unchanged.
    const char* special = isAttribute ? "<&>'\"" : "<&>";
    if (text.find_first_of(special) == std::string::npos) {
        out += text;
        return;
    }
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += isAttribute ? "&apos;" : "'"; break;
        case '"': out += isAttribute ? "&quot;" : "\""; break;
        default: out += c; break;
        }
    }
}

} // namespace

void SimpleXML::appendEscaped(std::string& out, const std::string& text, bool isAttribute, Output mode)
{
    // U+FFFD contains none of the entity characters, so cleaning first and escaping afterwards
    // gives the same entities as the original text would.
    if (mode == SimpleXML::ForApi && !isCleanForApi(text))
        appendEntities(out, cleanForApi(text), isAttribute);
    else
        appendEntities(out, text, isAttribute);
}

// A tag that has children writes only them; its own data is not written. Recursion depth follows
// the depth of the tree.
void SimpleXML::writeTag(XmlStreamWriter& writer, const Tag& tag)
{
    writer.startTag(tag.name);
    for (const StringPair& attrib : tag.attribs)
        writer.addAttrib(attrib.first, attrib.second);
    if (!tag.children.empty()) {
        for (const auto& child : tag.children)
            writeTag(writer, *child);
    } else {
        writer.setData(tag.data);
    }
    writer.endTag();
}

// The root's name is never written, because output starts at its first child.
SimpleXML::SimpleXML() : m_root(std::make_unique<Tag>("BOGUSROOT", std::string(), nullptr))
{
    resetCursor();
}

SimpleXML::~SimpleXML() = default;

void SimpleXML::resetCursor()
{
    m_current = m_root.get();
    m_currentChild = 0;
    m_found = false;
}

// An index equal to the number of children is the end position, which means no child is selected.
SimpleXML::Tag& SimpleXML::currentChild() const
{
    if (m_currentChild >= m_current->children.size())
        throw SimpleXMLException("No child is currently selected");
    return *m_current->children[m_currentChild];
}

void SimpleXML::addTag(const std::string& name, const std::string& data)
{
    if (name.empty())
        throw SimpleXMLException("Empty tag names not allowed");
    // The root can hold only the document element.
    if (m_current == m_root.get() && !m_current->children.empty())
        throw SimpleXMLException("Only one root tag allowed");
    m_current->children.push_back(std::make_unique<Tag>(name, data, m_current));
    m_currentChild = m_current->children.size() - 1;
}

void SimpleXML::addAttrib(const std::string& name, const std::string& value)
{
    if (m_current == m_root.get())
        throw SimpleXMLException("No tag is currently selected");
    m_current->attribs.emplace_back(name, value);
}

void SimpleXML::addChildAttrib(const std::string& name, const std::string& value)
{
    currentChild().attribs.emplace_back(name, value);
}

// `m_found` is cleared so the next getNextChild() selects child 0 itself instead of skipping it.
void SimpleXML::stepIn()
{
    m_current = &currentChild();
    m_currentChild = 0;
    m_found = false;
}

// The parent owns the tag being left, so the linear search always finds it. With `m_found` set,
// the next getNextChild() moves past it.
void SimpleXML::stepOut()
{
    if (m_current == m_root.get())
        throw SimpleXMLException("Already at lowest level");
    const Tag* left = m_current;
    m_current = m_current->parent;
    m_currentChild = 0;
    while (m_current->children[m_currentChild].get() != left)
        ++m_currentChild;
    m_found = true;
}

void SimpleXML::resetCurrentChild()
{
    m_currentChild = 0;
    m_found = false;
}

// With two children: the first call selects 0, the second selects 1, the third moves to 2 and
// returns false, and later calls stay at 2.
bool SimpleXML::getNextChild()
{
    const size_t end = m_current->children.size();
    if (m_found && m_currentChild < end)
        ++m_currentChild;
    if (m_currentChild >= end)
        return false;
    m_found = true;
    return true;
}

// The search begins at the current child if it has not been found yet, otherwise just after it. A
// failed search leaves the index at the end, so any further search fails until
// resetCurrentChild().
bool SimpleXML::findChild(const std::string& name)
{
    const auto& children = m_current->children;
    if (m_found && m_currentChild < children.size())
        ++m_currentChild;
    for (; m_currentChild < children.size(); ++m_currentChild) {
        if (children[m_currentChild]->name == name) {
            m_found = true;
            return true;
        }
    }
    return false;
}

const std::string& SimpleXML::getChildName() const
{
    return currentChild().name;
}

const std::string& SimpleXML::getChildData() const
{
    return currentChild().data;
}

// Only the first attribute with that name counts; a missing attribute and an empty value both give
// the empty text.
std::string SimpleXML::getChildAttrib(const std::string& name) const
{
    for (const StringPair& attrib : currentChild().attribs) {
        if (attrib.first == name)
            return attrib.second;
    }
    return std::string();
}

std::string SimpleXML::toXML(Output mode) const
{
    std::string text;
    StringOutputStream stream(&text);
    toXML(stream, mode);
    return text;
}

// Without a document element nothing is written, not even an empty tag.
void SimpleXML::toXML(OutputStream& stream, Output mode) const
{
    if (m_root->children.empty())
        return;
    XmlStreamWriter writer(stream, mode);
    writeTag(writer, *m_root->children.front());
    writer.flush();
}

// The tree is emptied first; if the parse throws, the tags read so far stay in the tree and the
// cursor stays at the root.
void SimpleXML::fromXML(const std::string& text)
{
    m_root->children.clear();
    resetCursor();
    TagReader reader(m_root.get());
    SimpleXMLReader(&reader).parse(text);
    if (m_root->children.size() != 1)
        throw SimpleXMLException("Invalid XML file, missing or multiple root tags");
    resetCursor();
}

std::string SimpleXML::escape(const std::string& text, bool isAttribute, Output mode)
{
    std::string out;
    appendEscaped(out, text, isAttribute, mode);
    return out;
}

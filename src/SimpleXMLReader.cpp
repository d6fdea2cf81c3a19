/*
 * Parses a document held in one string by recursive descent. parseContent() looks for each '<',
 * skips processing instructions (noting any encoding they name) and comments, checks that an end
 * tag names the enclosing element, and hands start tags to parseStartTag(). parseStartTag() reads
 * the attributes, reports the start, recurses into the content and reports the end with the text
 * stored in m_data. m_attribs and m_data are scratch members reused for every tag, so callbacks
 * must copy what they keep. Nesting depth is counted on each recursion and capped.
 */
#include "SimpleXMLReader.h"

#include <string_view>

#include "Exception.h"

namespace
{
// Entities marked attributeOnly are decoded only in attribute values; in text, "&apos;" stays
// literally as written.
struct Entity
{
    const char* text;
    size_t length;
    char character;
    bool attributeOnly;
};

// Each `length` must equal the length of its `text`, since matching compares exactly that many
// bytes.
constexpr Entity Entities[] = {
    {"&lt;", 4, '<', false},   {"&amp;", 5, '&', false},   {"&gt;", 4, '>', false},
    {"&apos;", 6, '\'', true}, {"&quot;", 6, '"', true},
};

// A lone LF becomes CR LF, unless the text already uses CR LF (its first LF has a CR
// before it) or begins with a LF. Built in one pass: inserting in place would cost
// quadratic time on a text of many lines.
void normaliseLineEnds(std::string& text)
{
    // The first LF decides the style: "a\nb\r\nc" has 'a' before its first LF, so it becomes
    // "a\r\nb\r\nc", while the CR LF that was already there gets no second CR.
    const size_t first = text.find('\n');
    if (first == std::string::npos || first == 0 || text[first - 1] == '\r')
        return;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    out.append(text, 0, first);
    // `i` starts at `first`, which is at least 1, so text[i - 1] is always in range.
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] == '\n' && text[i - 1] != '\r')
            out += '\r';
        out += text[i];
    }
    text.swap(out);
}
} // namespace

SimpleXMLReader::SimpleXMLReader(CallBack* callback) : m_callback(callback)
{
}

void SimpleXMLReader::parse(const std::string& text)
{
    parseContent(text, std::string(), 0, 0);
}

// Only the five named entities are decoded; an unknown or incomplete one keeps its '&': "a&b&lt;c"
// gives "a&b<c". Line ends are normalised after decoding.
std::string SimpleXMLReader::unescape(const std::string& text, bool isAttribute)
{
    std::string out;
    size_t i = text.find('&');
    if (i == std::string::npos) {
        out = text;
    } else {
        out.reserve(text.size());
        out.append(text, 0, i);
        while (i < text.size()) {
            if (text[i] != '&') {
                const size_t next = text.find('&', i);
                const size_t end = next == std::string::npos ? text.size() : next;
                out.append(text, i, end - i);
                i = end;
                continue;
            }
            const Entity* match = nullptr;
            for (const Entity& e : Entities) {
                if ((isAttribute || !e.attributeOnly) && text.compare(i, e.length, e.text) == 0) {
                    match = &e;
                    break;
                }
            }
            if (match) {
                out += match->character;
                i += match->length;
            } else {
                out += '&';
                ++i;
            }
        }
    }
    normaliseLineEnds(out);
    return out;
}

// Reads the content of the element `enclosing` (the whole document at depth 0) from
// `start` and returns the position after its end tag.
size_t SimpleXMLReader::parseContent(const std::string& text, const std::string& enclosing,
                                     size_t start, int depth)
{
    // An element that contains a child element gets empty text, so text mixed in among its
    // children is lost.
    bool sawStartTag = false;
    size_t pos = start;
    for (;;) {
        const size_t lt = text.find('<', pos);
        if (lt == std::string::npos) {
            // At depth 0, trailing text with no '<' ends the document; inside an element it means
            // the end tag never came.
            if (depth > 0)
                throw SimpleXMLException("Missing end tag in " + enclosing);
            return text.size();
        }
        // Checked only once a '<' is found, so content 201 levels deep cannot contain any tag, not
        // even its own end tag.
        if (depth > MaxDepth)
            throw SimpleXMLException("Too many nested tags (depth >" + std::to_string(MaxDepth) + ")");
        // Guarantees that the two characters after '<' exist, so text[i] and the three-character
        // comment compare below stay in range.
        if (text.size() - lt <= 2)
            throw SimpleXMLException("Missing end tag in " + enclosing);
        const size_t i = lt + 1;

        if (text[i] == '?') {
            const size_t end = text.find("?>", i);
            if (end == std::string::npos)
                throw SimpleXMLException("Missing '?>' in " + enclosing);
            // Only inside this instruction, so many instructions cost linear time.
            constexpr std::string_view encodingKey = "encoding=\"";
            const size_t enc = std::string_view(text).substr(i, end - i).find(encodingKey);
            if (enc != std::string_view::npos) {
                const size_t valueStart = i + enc + encodingKey.size();
                const size_t quote = text.find('"', valueStart);
                if (quote != std::string::npos)
                    m_encoding = text.substr(valueStart, quote - valueStart);
            }
            pos = end + 2;
            continue;
        }

        // Comment content is skipped unread, so a '<' inside it does not start a tag.
        if (text.compare(i, 3, "!--") == 0) {
            const size_t end = text.find("-->", i + 3);
            if (end == std::string::npos)
                throw SimpleXMLException("Missing '-->' in " + enclosing);
            pos = end + 3;
            continue;
        }

        // The end tag must name exactly the enclosing element with '>' straight after the name:
        // inside <a>, "</ab>" matches the "a" and then fails on 'b'.
        if (text[i] == '/') {
            const size_t nameEnd = i + 1 + enclosing.size();
            if (text.compare(i + 1, enclosing.size(), enclosing) != 0 || nameEnd >= text.size() ||
                text[nameEnd] != '>')
                throw SimpleXMLException("Missing end tag in " + enclosing);
            // The raw text between the start and end tag is stored, unescaped, for the caller's
            // endTag().
            if (sawStartTag)
                m_data.clear();
            else
                m_data = unescape(text.substr(start, lt - start), false);
            return nameEnd + 1;
        }

        sawStartTag = true;
        pos = parseStartTag(text, enclosing, i, depth);
    }
}

// Reads one start tag whose name begins at `start`, and for a non-empty element its
// content; returns the position to go on from.
size_t SimpleXMLReader::parseStartTag(const std::string& text, const std::string& enclosing,
                                      size_t start, int depth)
{
    // Only a space separates a tag name from its attributes; a tab or a line end would become part
    // of the name.
    size_t i = text.find_first_of(" />", start);
    if (i == std::string::npos)
        throw SimpleXMLException("Missing '>' in " + enclosing);
    const std::string name = text.substr(start, i - start);
    if (text[i] == ' ') {
        i = text.find_first_not_of(' ', i);
        if (i == std::string::npos)
            throw SimpleXMLException("Missing '>' in " + name);
    }
    // Cleared for each tag because the member is shared by every tag in the parse.
    m_attribs.clear();
    if (text[i] != '/' && text[i] != '>')
        i = parseAttribs(text, name, i);

    if (text[i] == '/') {
        m_callback->startTag(name, m_attribs, true);
        return i + 1;   // the '>' after it is passed over by the next search for '<'
    }
    m_callback->startTag(name, m_attribs, false);
    // Nested calls overwrite m_data, but this element's own end tag sets it last, just before the
    // return, so endTag() below receives this element's text.
    const size_t next = parseContent(text, name, i + 1, depth + 1);
    m_callback->endTag(name, m_data);
    return next;
}

// Reads name="value" pairs from `start`; returns the position of the '/' or '>' that
// ends the start tag.
size_t SimpleXMLReader::parseAttribs(const std::string& text, const std::string& tagName,
                                     size_t start)
{
    size_t i = start;
    for (;;) {
        // An attribute name runs up to '='; reaching a space, quote, '/' or '>' first means a name
        // without a value, as in <a b c="1">, and throws. No space is allowed around '='.
        const size_t eq = text.find_first_of("= \"'/>", i);
        if (eq == std::string::npos || text[eq] != '=')
            throw SimpleXMLException("Missing '=' in " + tagName);
        const size_t open = eq + 1;
        if (open >= text.size() || (text[open] != '"' && text[open] != '\''))
            throw SimpleXMLException("Invalid character after '=' in " + tagName);
        const char quote = text[open];
        // The value ends at the next matching quote, so it may contain the other kind of quote.
        const size_t close = text.find(quote, open + 1);
        if (close == std::string::npos)
            throw SimpleXMLException(std::string("Missing '") + quote + "' in " + tagName);
        m_attribs.emplace_back(text.substr(i, eq - i),
                               unescape(text.substr(open + 1, close - open - 1), true));
        // Only spaces may follow a value; after them comes either the end of the tag or the next
        // name.
        i = text.find_first_not_of(' ', close + 1);
        if (i == std::string::npos)
            throw SimpleXMLException("Missing '>' in " + tagName);
        if (text[i] == '/' || text[i] == '>')
            return i;
    }
}

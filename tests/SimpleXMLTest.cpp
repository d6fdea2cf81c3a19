/*
 * Tests the SimpleXML tree and its SimpleXMLReader. Documents are built with addTag, addAttrib,
 * addChildAttrib and stepIn/stepOut, written with toXML to a string or an OutputStream, parsed
 * with fromXML, and walked with the child cursor. Recorder records the reader's raw callbacks, and
 * CountingStream counts write calls. The error tests compare exact SimpleXMLException messages for
 * malformed text, deep nesting and cursor misuse. The ForApi tests check that characters XML
 * forbids are replaced while default output keeps its bytes.
 */
#include "SimpleXML.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputStream.h"

namespace
{
// Parses into a throwaway tree and returns the exception's message, or "no error" when fromXML
// succeeds, so each case compares a single string.
std::string parseError(const std::string& text)
{
    SimpleXML xml;
    try {
        xml.fromXML(text);
    } catch (const SimpleXMLException& e) {
        return e.getError();
    }
    return "no error";
}

// Opens every level before closing any; depth 2 gives "<e><e></e></e>".
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

// Collects what the reader reports, to check it without the tree in between.
class Recorder : public SimpleXMLReader::CallBack
{
public:
    // Formats "start name", then " [key=value]" for each attribute in reported order, then " /"
    // for a self-closing tag.
    void startTag(const std::string& name, const StringPairList& attribs, bool selfClosing) override
    {
        std::string line = "start " + name;
        for (const auto& [key, value] : attribs)
            line += " [" + key + "=" + value + "]";
        events.push_back(line + (selfClosing ? " /" : ""));
    }
    // Data goes in braces, so empty data shows as {}.
    void endTag(const std::string& name, const std::string& data) override
    {
        events.push_back("end " + name + " {" + data + "}");
    }
    std::vector<std::string> events;
};

// Counts the pieces the writer hands over, so a large document shows it is not one piece.
class CountingStream : public OutputStream
{
public:
    // Returning the full length reports each piece as completely written.
    size_t write(const void* data, size_t length) override
    {
        text.append(static_cast<const char*>(data), length);
        ++writes;
        return length;
    }
    size_t flush() override { return 0; }
    std::string text;
    int writes = 0;
};
} // namespace

TEST(SimpleXMLTest, headerIsTheFixedDeclaration)
{
    EXPECT_EQ(xmlHeader, "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n");
    // The declaration is 57 bytes, including its closing CR LF.
    EXPECT_EQ(xmlHeader.size(), 57u);
}

// Attribute values escape &, <, > and both quotes, but element data escapes only &, < and >. Each
// tag gets its own line, indented one tab per level and ended with CR LF, an empty tag is
// self-closed, and an empty tree writes nothing.
TEST(SimpleXMLTest, writesTabsCrLfAndEscapesOnlyWhatNeedsIt)
{
    SimpleXML xml;
    EXPECT_EQ(xml.toXML(), "");
    xml.addTag("Root");
    xml.addChildAttrib("v", "1");
    xml.stepIn();
    // After stepIn, addAttrib targets the tag stepped into, so q lands on Root after v.
    xml.addAttrib("q", "say \"hi\" & 'bye' <x>");
    xml.addTag("Empty");
    xml.addTag("Text", "a<b & c>d 'quoted' \"too\"");
    // addChildAttrib targets the child just added, here Text.
    xml.addChildAttrib("plain", "x y");
    xml.addTag("List");
    xml.stepIn();
    xml.addTag("Item", "\xD0\x9F\xD1\x80\xD0\xB8");   // UTF-8 stays as it is
    xml.stepOut();
    xml.stepOut();
    EXPECT_EQ(xml.toXML(),
              "<Root v=\"1\" q=\"say &quot;hi&quot; &amp; &apos;bye&apos; &lt;x&gt;\">\r\n"
              "\t<Empty/>\r\n"
              "\t<Text plain=\"x y\">a&lt;b &amp; c&gt;d 'quoted' \"too\"</Text>\r\n"
              "\t<List>\r\n"
              "\t\t<Item>\xD0\x9F\xD1\x80\xD0\xB8</Item>\r\n"
              "\t</List>\r\n"
              "</Root>\r\n");

    SimpleXML single;
    single.addTag("Settings");
    EXPECT_EQ(single.toXML(), "<Settings/>\r\n");
}

// 20000 children make the output big enough that toXML(stream) must call write more than once, and
// the joined pieces must equal the string form.
TEST(SimpleXMLTest, largeDocumentGoesToTheStreamInPieces)
{
    SimpleXML xml;
    xml.addTag("Files");
    xml.stepIn();
    for (int i = 0; i < 20000; ++i) {
        xml.addTag("File", "name" + std::to_string(i));
        xml.addChildAttrib("Size", std::to_string(i * 7));
    }
    CountingStream stream;
    xml.toXML(stream);
    EXPECT_GT(stream.writes, 1);
    EXPECT_EQ(stream.text, xml.toXML());
    EXPECT_EQ(stream.text.compare(0, 9, "<Files>\r\n"), 0);
}

TEST(SimpleXMLTest, roundTripKeepsNamesAttributesAndData)
{
    SimpleXML xml;
    xml.addTag("Doc");
    xml.addChildAttrib("a", "<&>'\"");
    xml.stepIn();
    xml.addTag("T", "x &amp; y <z> 'q' \"d\"");
    xml.addChildAttrib("k", "line1\r\nline2");
    xml.addChildAttrib("k", "duplicate names stay");
    xml.addTag("Nest");
    xml.stepIn();
    xml.addTag("Leaf", "\xE2\x82\xAC");
    xml.stepOut();
    xml.stepOut();
    const std::string text = xml.toXML();

    SimpleXML back;
    // toXML writes no declaration, so the header is prepended to parse a complete file.
    back.fromXML(xmlHeader + text);
    // Data that already holds "&amp;" is escaped again on write and unescaped once on read, so it
    // returns as given. getChildAttrib gives the first of two attributes with the same name.
    EXPECT_EQ(back.toXML(), text);
    ASSERT_TRUE(back.findChild("Doc"));
    EXPECT_EQ(back.getChildAttrib("a"), "<&>'\"");
    back.stepIn();
    ASSERT_TRUE(back.findChild("T"));
    EXPECT_EQ(back.getChildData(), "x &amp; y <z> 'q' \"d\"");
    EXPECT_EQ(back.getChildAttrib("k"), "line1\r\nline2");
    ASSERT_TRUE(back.findChild("Nest"));
    EXPECT_EQ(back.getChildData(), "");
    back.stepIn();
    ASSERT_TRUE(back.findChild("Leaf"));
    EXPECT_EQ(back.getChildData(), "\xE2\x82\xAC");
}

// unescape makes one pass. &lt;, &gt; and &amp; are replaced everywhere, &apos; and &quot; only in
// attributes, and any other entity stays literal. A lone LF becomes CR LF only when the text has
// no CR LF yet and does not begin with LF.
TEST(SimpleXMLTest, readerUnescapesOnceAndNormalisesLoneLineFeeds)
{
    struct Case
    {
        const char* raw;
        bool isAttribute;
        const char* expected;
    };
    const Case cases[] = {
        {"a&lt;b&gt;c&amp;d", false, "a<b>c&d"},
        {"&apos;&quot;", false, "&apos;&quot;"},   // only attributes know these two
        {"&apos;&quot;", true, "'\""},
        {"&amp;lt;", false, "&lt;"},               // one pass: no double unescaping
        {"&foo; & &#65;", false, "&foo; & &#65;"},
        {"a\nb\nc", false, "a\r\nb\r\nc"},
        {"a\n\nb", false, "a\r\n\r\nb"},
        {"a\r\nb\nc", false, "a\r\nb\nc"},         // already CR LF: left alone
        {"\na\nb", false, "\na\nb"},               // begins with a LF: left alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimpleXMLReader::unescape(c.raw, c.isAttribute), c.expected) << c.raw;
}

TEST(SimpleXMLTest, readerReportsTagsAndSkipsCommentsAndInstructions)
{
    Recorder recorder;
    SimpleXMLReader reader(&recorder);
    // The declaration's encoding is recorded, and comments and instructions produce no events.
    // Attributes may use single or double quotes with extra spaces, text between child elements is
    // dropped, and a comment inside data stays in that data verbatim.
    reader.parse("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
                 "<!-- a <comment> -->\r\n"
                 "<A x=\"1\"  y='2' >\r\n"
                 "  text between children is dropped\r\n"
                 "  <B/>\r\n"
                 "  <C z=\"&quot;\"/>\r\n"
                 "  <D>one<!--c-->two</D>\r\n"
                 "</A>\r\n");
    EXPECT_EQ(reader.getEncoding(), "windows-1251");
    const std::vector<std::string> expected = {
        "start A [x=1] [y=2]", "start B /", "start C [z=\"] /",
        "start D", "end D {one<!--c-->two}", "end A {}",
    };
    EXPECT_EQ(recorder.events, expected);
}

TEST(SimpleXMLTest, malformedTextsFailWithTheirMessage)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // Each message names the innermost element open when the fault is found. A tag name cut off at
    // the end still names the parent, but one followed by whitespace names itself, and the
    // declaration error has an empty name.
    const Case cases[] = {
        {"", "Invalid XML file, missing or multiple root tags"},
        {"just text", "Invalid XML file, missing or multiple root tags"},
        {"<a/><b/>", "Invalid XML file, missing or multiple root tags"},
        {"<a>", "Missing end tag in a"},
        {"<a><b></a>", "Missing end tag in b"},
        {"<a></b>", "Missing end tag in a"},
        {"<a>x<", "Missing end tag in a"},
        {"<a b = \"1\"/>", "Missing '=' in a"},
        {"<a b/>", "Missing '=' in a"},
        {"<a b=1/>", "Invalid character after '=' in a"},
        {"<a b=\"1/>", "Missing '\"' in a"},
        {"<a b='1/>", "Missing ''' in a"},
        {"<a b=\"1\"", "Missing '>' in a"},
        {"<r><abc", "Missing '>' in r"},
        {"<r><a   ", "Missing '>' in a"},
        {"<?xml version=\"1.0\"", "Missing '?>' in "},
        {"<r><!-- open", "Missing '-->' in r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

TEST(SimpleXMLTest, nestingDepthIsBounded)
{
    // Depth 200 is the deepest accepted; one more level raises the depth error.
    EXPECT_EQ(parseError(nested(200)), "no error");
    EXPECT_EQ(parseError(nested(201)), "Too many nested tags (depth >200)");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(parseError(nested(100000)), "Too many nested tags (depth >200)");
}

TEST(SimpleXMLTest, cursorWalksFindsAndStepsOut)
{
    SimpleXML xml;
    // findChild searches from the child after the current one, so repeated calls step through
    // same-named children and fail once they run out. resetCurrentChild puts the cursor back
    // before the first child.
    xml.fromXML("<R><A n=\"1\"/><B>b1</B><A n=\"2\" n=\"dup\"/><B>b2</B></R>");
    ASSERT_TRUE(xml.findChild("R"));
    xml.stepIn();
    ASSERT_TRUE(xml.findChild("A"));
    EXPECT_EQ(xml.getChildAttrib("n"), "1");
    ASSERT_TRUE(xml.findChild("A"));   // a found child is passed before searching again
    EXPECT_EQ(xml.getChildAttrib("n"), "2");
    EXPECT_EQ(xml.getChildAttrib("missing"), "");
    EXPECT_FALSE(xml.findChild("A"));

    xml.resetCurrentChild();
    std::vector<std::string> walked;
    while (xml.getNextChild())
        walked.push_back(xml.getChildName() + ":" + xml.getChildData());
    EXPECT_EQ(walked, (std::vector<std::string>{"A:", "B:b1", "A:", "B:b2"}));

    xml.resetCurrentChild();
    ASSERT_TRUE(xml.findChild("B"));
    xml.stepIn();
    xml.stepOut();   // back on B, found: the next search starts after it
    EXPECT_EQ(xml.getChildData(), "b1");
    ASSERT_TRUE(xml.findChild("B"));
    EXPECT_EQ(xml.getChildData(), "b2");
}

TEST(SimpleXMLTest, misuseThrowsInsteadOfTouchingMissingTags)
{
    // Runs setup and ignores any exception it raises, then returns the message that action raises,
    // or "no error".
    const auto throws = [](const std::function<void(SimpleXML&)>& setup,
                           const std::function<void(SimpleXML&)>& action) {
        SimpleXML xml;
        try {
            setup(xml);
        } catch (const SimpleXMLException&) {
        }
        try {
            action(xml);
        } catch (const SimpleXMLException& e) {
            return e.getError();
        }
        return std::string("no error");
    };
    const auto none = [](SimpleXML&) {};
    // The failed search leaves the cursor past the last child, so child accessors have nothing
    // selected.
    const auto walkedPastEnd = [](SimpleXML& xml) {
        xml.fromXML("<R><A/></R>");
        xml.stepIn();
        xml.findChild("missing");
    };
    EXPECT_EQ(throws(none, [](SimpleXML& x) { x.addTag(""); }), "Empty tag names not allowed");
    EXPECT_EQ(throws([](SimpleXML& x) { x.addTag("A"); }, [](SimpleXML& x) { x.addTag("B"); }),
              "Only one root tag allowed");
    EXPECT_EQ(throws(none, [](SimpleXML& x) { x.addAttrib("a", "1"); }), "No tag is currently selected");
    EXPECT_EQ(throws(none, [](SimpleXML& x) { x.stepOut(); }), "Already at lowest level");

    const std::string noChild = "No child is currently selected";
    EXPECT_EQ(throws(none, [](SimpleXML& x) { x.stepIn(); }), noChild);
    EXPECT_EQ(throws(none, [](SimpleXML& x) { x.getChildName(); }), noChild);
    EXPECT_EQ(throws(walkedPastEnd, [](SimpleXML& x) { x.getChildData(); }), noChild);
    EXPECT_EQ(throws(walkedPastEnd, [](SimpleXML& x) { x.getChildAttrib("a"); }), noChild);
    EXPECT_EQ(throws(walkedPastEnd, [](SimpleXML& x) { x.addChildAttrib("a", "1"); }), noChild);
    EXPECT_EQ(throws(walkedPastEnd, [](SimpleXML& x) { x.stepIn(); }), noChild);
    // A failed parse drops the old document and leaves the cursor on the root.
    const auto reparsedEmpty = [](SimpleXML& x) {
        x.fromXML("<R/>");
        x.fromXML("");
    };
    EXPECT_EQ(throws(reparsedEmpty, [](SimpleXML& x) { x.getChildData(); }), noChild);
}

// ForApi escaping behaves the same for data and attributes. Controls other than tab, LF and CR,
// NUL, stray or truncated bytes, overlong forms and surrogates become one fffd per byte, while the
// FFFE noncharacter becomes a single fffd. Valid multi-byte characters and normal escaping are
// kept.
TEST(SimpleXMLTest, apiDocumentsReplaceCharactersXmlForbids)
{
    struct Case
    {
        const char* name;
        std::string raw;
        std::string api;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"control", std::string("a\x01z\x1F"), "a" + fffd + "z" + fffd},
        {"nul", std::string("a\0b", 3), "a" + fffd + "b"},
        {"allowed whitespace", "t\tn\nr\r", "t\tn\nr\r"},
        {"invalid byte", "bad\xFF", "bad" + fffd},
        {"truncated sequence", "x\xD0", "x" + fffd},
        {"overlong", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"noncharacter FFFE", "\xEF\xBF\xBE", fffd},
        {"four-byte emoji kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"Cyrillic kept", "\xD0\xA4", "\xD0\xA4"},
        {"escaping still applies", "<\x02>", "&lt;" + fffd + "&gt;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SimpleXML::escape(c.raw, false, SimpleXML::ForApi), c.api) << c.name;
        EXPECT_EQ(SimpleXML::escape(c.raw, true, SimpleXML::ForApi), c.api) << c.name;
    }

    SimpleXML xml;
    xml.addTag("User", std::string("nick\x07"));
    xml.addChildAttrib("file", "a\xFF.avi");
    // toXML(ForApi) applies the same replacement to attribute values and data alike.
    EXPECT_EQ(xml.toXML(SimpleXML::ForApi), "<User file=\"a" + fffd + ".avi\">nick" + fffd + "</User>\r\n");
    // Engine files keep their bytes.
    EXPECT_EQ(xml.toXML(), "<User file=\"a\xFF.avi\">nick\x07</User>\r\n");
}

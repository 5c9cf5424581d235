// The XML document model: the writer's layout, what the parser accepts and the errors it gives,
// escaping, long lines and bounds, and random models that must read back as they were written.
#include "FreshRoot.h"
#include "OutputCapture.h"
#include "XMLDoc.h"
#include "XMLParse.h"
#include "XmlModelText.h"

#include <QStandardPaths>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <gtest/gtest.h>

namespace {

// The recording's writer settings while it lives, the library's defaults afterwards.
struct RecordingLayout
{
    // The settings are global, so the destructor restores the defaults even when an ASSERT ends a
    // test early.
    RecordingLayout() { TheXmlWriterSettings() = XmlWriterSettings {1, true, false}; }
    ~RecordingLayout() { TheXmlWriterSettings() = XmlWriterSettings {}; }
};

std::string written(const XMLDoc& doc)
{
    std::ostringstream out;
    doc.Write(out);
    return out.str();
}

// On failure the reader returns null and leaves its message in error.
std::unique_ptr<XMLDoc> parsed(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    return ReadXmlDocument(in, error);
}

std::unique_ptr<XMLDoc> parsed(const std::string& text)
{
    std::string error;
    std::unique_ptr<XMLDoc> doc = parsed(text, error);
    // Expects success and shows the reader's error together with the input when it fails.
    EXPECT_TRUE(doc) << error << " in " << text;
    return doc;
}

// Attributes are added in the given order, and the expected output below shows the writer keeps
// that order.
std::unique_ptr<XMLelement> element(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes = {})
{
    auto made = std::make_unique<XMLelement>(name);
    for (const auto& [attribute, value] : attributes)
        made->AddAttribute(attribute, value);
    return made;
}

// Returns the parent so element-building calls can nest in one expression.
std::unique_ptr<XMLelement> withText(std::unique_ptr<XMLelement> parent, const std::string& text)
{
    AddChild(std::make_unique<XMLtext>(text), *parent);
    return parent;
}

} // namespace

TEST(XMLDocument, TheRecordingsLayoutIndentsByOneAndKeepsTextOnTheElementsLine)
{
    RecordingLayout layout;
    XMLDoc doc;
    doc.Prolog().CreateDefaultDeclaration();
    auto devices = element("Devices");
    auto device = element("Device", {{"serial", "TP000101"}, {"version", "601"}});
    AddChild(withText(element("Channel"), "FX"), *device);
    AddChild(withText(element("Datafile", {{"loop", "false"}, {"x", "1"}}), "trial.data0"), *device);
    AddChild(std::move(device), *devices);
    AddChild(element("Empty"), *devices);
    doc.SetRoot(std::move(devices));
    EXPECT_EQ(written(doc),
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
        "<Devices>\n"
        " <Device serial=\"TP000101\" version=\"601\">\n"
        "  <Channel>FX</Channel>\n"
        "  <Datafile loop=\"false\" x=\"1\">trial.data0</Datafile>\n"
        "</Device>\n"
        " <Empty/>\n"
        "</Devices>\n");
}

TEST(XMLDocument, TheDefaultsIndentByTwoAndFormattedTextGoesOnItsOwnLine)
{
    auto root = element("a");
    AddChild(withText(element("b"), "t"), *root);
    XMLDoc doc;
    doc.SetRoot(std::move(root));
    EXPECT_EQ(written(doc), "<a>\n  <b>t</b>\n</a>\n");
    // This test changes the global settings by hand and resets them at the end; the EXPECTs do not
    // return early, so the reset always runs.
    TheXmlWriterSettings().formatText = true;
    EXPECT_EQ(written(doc), "<a>\n  <b>\n    t\n  </b>\n</a>\n");
    TheXmlWriterSettings() = XmlWriterSettings {};
}

TEST(XMLDocument, ReadsWhatThePartsOfADocumentSay)
{
    // Covers the parts of a document: a declaration with mixed quotes, a comment and doctype
    // before the root, a processing instruction, a repeated attribute, a comment inside the root
    // and one after it.
    const std::unique_ptr<XMLDoc> doc = parsed(
        "<?xml version=\"1.0\" encoding='ISO-8859-1' ?>\n"
        "<!-- before -->\n<!DOCTYPE Devices>\n<?style sheet=\"x\"?>\n"
        "<Devices a='single' b=\"double\" a=\"second\">\n"
        " <Channel>  FX  </Channel>\n"
        " <!-- dropped -->\n"
        " <Empty/><Spaced />\n"
        "</Devices>\n<!-- after -->\n");
    ASSERT_TRUE(doc);
    const XMLpi* declaration = doc->Prolog().GetDeclaration();
    ASSERT_TRUE(declaration);
    EXPECT_EQ(declaration->GetName(), "xml");
    EXPECT_EQ(declaration->GetAttributeValue("version"), "1.0");
    EXPECT_EQ(declaration->GetAttributeValue("encoding"), "ISO-8859-1");
    ASSERT_TRUE(doc->Prolog().MiscBefore());
    // A comment node keeps its text, blanks included, as its name.
    EXPECT_EQ(doc->Prolog().MiscBefore()->Children().at(0)->GetName(), " before ");
    // The doctype is kept without its surrounding "<!" and ">".
    EXPECT_EQ(doc->Prolog().Doctype(), "DOCTYPE Devices");
    ASSERT_TRUE(doc->Prolog().MiscAfter());
    EXPECT_EQ(doc->Prolog().MiscAfter()->Children().at(0)->GetName(), "style");
    ASSERT_TRUE(doc->Misc());
    // The comment after the root is kept in the document's own Misc list.
    EXPECT_TRUE(doc->Misc()->Children().at(0)->IsComment());

    const XMLelement* root = doc->Root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetAttributeValue("b"), "double");
    // Two attributes of one name: the last counts.
    EXPECT_EQ(root->Attributes().size(), 3u);
    EXPECT_EQ(root->GetAttributeValue("a"), "second");
    EXPECT_EQ(root->FindAttribute("missing"), nullptr);
    ASSERT_EQ(root->Children().size(), 3u);
    // The blanks before a text are layout; those after it are text.
    EXPECT_EQ(static_cast<const XMLelement&>(*root->Children()[0]).GetText(), "FX  ");
    // An element without attributes or children is named without the slash.
    EXPECT_EQ(root->Children()[1]->GetName(), "Empty");
    EXPECT_EQ(root->Children()[2]->GetName(), "Spaced");
    EXPECT_EQ(root->Children()[1]->GetParent(), root);
}

TEST(XMLDocument, EntitiesAreDecodedAndAnythingElseWithAnAmpersandStays)
{
    // Named entities and in-range numeric references are decoded; an unknown name, &#0;, &#256;
    // and a lone & stay as written; &amp;amp; is decoded once to &amp;.
    const std::unique_ptr<XMLDoc> doc = parsed("<a v=\"&lt;&amp;&quot;&apos;&gt;\" w='a&#65;&#x42;&foo;&#0;&#256;&'>x &lt;b&gt; &amp;amp;</a>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root()->GetAttributeValue("v"), "<&\"'>");
    EXPECT_EQ(doc->Root()->GetAttributeValue("w"), "aAB&foo;&#0;&#256;&");
    EXPECT_EQ(doc->Root()->GetText(), "x <b> &amp;");
}

// A name may hold any character through references; written, those that would end or break it
// are references again.
TEST(XMLDocument, NamesWithReferencesReadBackAsTheyWereRead)
{
    const std::unique_ptr<XMLDoc> doc = parsed("<?x&#32;y?&#63; ?><&#33;a&#32;b&apos;&#61;c d&#47;&quot;=\"1\">t</&#33;a&#32;b&apos;&#61;c>");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->Root()->GetName(), "!a b'=c");
    EXPECT_EQ(doc->Root()->GetAttributeValue("d/\""), "1");
    const std::string text = written(*doc);
    const std::unique_ptr<XMLDoc> back = parsed(text);
    ASSERT_TRUE(back) << text;
    // modelText compares the model read back from the writer's output with the first one.
    EXPECT_EQ(modelText(*back->Root()), modelText(*doc->Root())) << text;
    ASSERT_TRUE(back->Prolog().GetDeclaration());
    // The declaration's name comes back with &#32; read as a space and &#63; as '?'.
    EXPECT_EQ(back->Prolog().GetDeclaration()->GetName(), "x y??");
}

TEST(XMLDocument, ErrorsNameTheLineAndTheReason)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"<a>\n<b>\n</c>", "Line 3: input is not well formed"},
        {"<a>\n</a>\n<b/>", "Line 3: input is not well formed"},
        {"<a>text", "Line 1: unexpected end of file"},
        {"", "Line 1: unexpected end of file"},
        {"hello", "Line 1: input is not well formed"},
        {"<a", "Line 1unexpected end of file"},
        {"<a b='1", "Line 1unexpected end of file"},
        {"<a b>", "Line 1: expected '='"},
        {"<a b=c>", "Line 1: expected string value"},
        {"< =\"1\">", "Line 1: expected element name"},
        {"<a \"1\">", "Line 1: expected attribute or end of element"},
        {"<a></a b>", "Line 1: expected '>'"},
        {"<a x='1'/ >", "Line 1unexpected '/'"},
        {"<?xml ? ?>", "Line 1unexpected '?'"},
        {"<!-x>", "Line 1expected <!--"},
        {"<!-- open", "Line 1unexpected end of file"},
        {"<a><?pi?></a>", "Line 1: input is not well formed"},
    };
    // Each malformed input must give no document and exactly the listed message, with lines
    // counted from 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(parsed(c.text, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST(XMLDocument, AMissingFileIsReportedOnTheErrorStream)
{
    FreshRoot root;
    // The fresh folder has no none.xml, so opening it fails; the same message must reach both
    // error and standard error, the latter followed by a newline.
    const std::string path = root.file(QStringLiteral("none.xml")).toStdString();
    OutputCapture capture;
    std::string error;
    EXPECT_EQ(LoadXmlDocument(path, &error), nullptr);
    capture.finish();
    EXPECT_EQ(error, " cannot open " + path);
    EXPECT_EQ(capture.standardError().toStdString(), " cannot open " + path + "\n");
}

TEST(XMLDocument, LongLinesAreReadOnAndDepthAndSizeAreBounded)
{
    // A 5000-character text and a 3000-character attribute value must be read whole.
    const std::string text(5000, 'x');
    const std::string value(3000, 'v');
    const std::unique_ptr<XMLDoc> doc = parsed("<a v=\"" + value + "\">" + text + "</a>\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root()->GetText(), text);
    EXPECT_EQ(doc->Root()->GetAttributeValue("v"), value);

    std::string nested;
    for (int i = 0; i < XMLParse::MaxDepth; ++i)
        nested += "<e>";
    for (int i = 0; i < XMLParse::MaxDepth; ++i)
        nested += "</e>";
    // Exactly MaxDepth levels of nesting are accepted; one more level is rejected.
    EXPECT_TRUE(parsed(nested));
    std::string error;
    EXPECT_EQ(parsed("<e>" + nested, error), nullptr);
    EXPECT_EQ(error, "Line 1: elements nested too deeply");

    std::istringstream in("<a>" + std::string(100, 'x') + "</a>");
    // A parser built with 64 as its limit throws XMLError on a 100-character text instead of
    // returning an error string.
    XMLParse small(in, 64);
    EXPECT_THROW(small.ParseDocument(), XMLError);
}

TEST(XMLDocument, RandomModelsReadBackAsTheyWereWritten)
{
    RecordingLayout layout;
    // The fixed seed gives the same 300 models on every run, so a failure repeats.
    std::mt19937 random(21);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        XMLDoc doc;
        doc.Prolog().CreateDefaultDeclaration();
        doc.SetRoot(randomElement(random, 0));
        const std::string text = written(doc);
        const std::unique_ptr<XMLDoc> back = parsed(text);
        ASSERT_TRUE(back);
        // ASSERT stops at the first mismatch and prints the written text.
        ASSERT_EQ(modelText(*back->Root()), modelText(*doc.Root())) << text;
    }
}

// Every character of 0x20-0xFF in names' values and texts, written as the recording writes.
TEST(XMLDocument, EveryCharacterReadsBackAndTheFileIsWellFormed)
{
    RecordingLayout layout;
    std::string all;
    // Builds every character from 0x20 to 0xFF, used both as an attribute value and as text.
    for (int c = 0x20; c <= 0xFF; ++c)
        all += static_cast<char>(c);
    XMLDoc doc;
    doc.Prolog().CreateDefaultDeclaration();
    // The quote attribute holds both kinds of quote, so the writer must escape whichever one it
    // uses to delimit values.
    auto root = element("Devices", {{"serial", all}, {"quote", "'\""}});
    AddChild(withText(element("Channel"), all), *root);
    AddChild(withText(element("Blank"), " "), *root);
    // The text holds newlines and the characters <, > and &, which must survive the file round
    // trip.
    AddChild(withText(element("EPROM", {{"lead", "1"}}), "[Calibration matrix]\nFX 1 <2> & 3\n"), *root);
    doc.SetRoot(std::move(root));

    FreshRoot folder;
    const std::string path = folder.file(QStringLiteral("all.xml")).toStdString();
    // Saves to a real file and loads it back, so the file path is tested and not only streams.
    ASSERT_TRUE(SaveXmlDocument(doc, path));
    const std::unique_ptr<XMLDoc> back = LoadXmlDocument(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(modelText(*back->Root()), modelText(*doc.Root()));
    if (QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty())
        GTEST_SKIP() << "xmllint is not installed (tools/install-deps tests installs it)";
    // xmllint with --noout prints nothing and exits 0 only when the saved file is well formed.
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
}

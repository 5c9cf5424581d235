/*
 * Builds an XMLDoc by recursive descent. ParseDocument reads the prolog, the root element and the
 * trailing comments and instructions, then requires the end of input. Each Parse method starts on
 * the current token and leaves the lexer on the token after what it consumed, so callers test
 * lex.Token() without reading ahead themselves. Tag mode is asked of the lexer only inside tags
 * and instructions; between markup it reads in text mode. Any mismatch throws XMLError through
 * Fail.
 */
#include "XMLParse.h"

#include <string>

void XMLParse::Fail(const char* reason) const
{
    throw XMLError("Line " + std::to_string(lex.Lines()) + ": " + reason);
}

std::unique_ptr<XMLDoc> XMLParse::ParseDocument()
{
    auto doc = std::make_unique<XMLDoc>();
    // Text mode for the first token, since a prolog may open with blanks, a comment or "<?".
    lex.NextToken(false);
    ParseProlog(*doc);
    if (lex.Token() == XMLLex::EndOfInput)
        Fail("unexpected end of file");
    if (lex.Token() != XMLLex::StartTag)
        Fail("input is not well formed");
    // The root counts as depth 1; each nested element adds one, and MaxDepth bounds the recursion.
    doc->SetRoot(ParseElement(1));
    // The misc list is kept only when it has a child, so a document with nothing after the root
    // leaves it unset.
    std::unique_ptr<XMLmisc> misc = ParseMisc();
    if (!misc->Children().empty())
        doc->SetMisc(std::move(misc));
    // A second root or text after the root would be lost without a word.
    if (lex.Token() != XMLLex::EndOfInput)
        Fail("input is not well formed");
    return doc;
}

void XMLParse::ParseProlog(XMLDoc& doc)
{
    // Any instruction that is the very first token is stored as the declaration, whatever its
    // target.
    if (lex.Token() == XMLLex::PIStart)
        doc.Prolog().SetDeclaration(ParsePI());
    std::unique_ptr<XMLmisc> before = ParseMisc();
    if (!before->Children().empty())
        doc.Prolog().SetMiscBeforeDoctype(std::move(before));
    if (lex.Token() == XMLLex::Declaration) {
        // The whole text between "<!" and ">" is kept as the doctype; its contents are not parsed.
        doc.Prolog().SetDoctype(lex.Text());
        lex.NextToken(false);
    }
    std::unique_ptr<XMLmisc> after = ParseMisc();
    if (!after->Children().empty())
        doc.Prolog().SetMiscAfterDoctype(std::move(after));
}

std::unique_ptr<XMLmisc> XMLParse::ParseMisc()
{
    auto misc = std::make_unique<XMLmisc>();
    // Blanks are skipped; the first token that is no comment, instruction or blank ends the loop
    // and stays current for the caller, so an empty list comes back when there are none.
    for (;;) {
        if (lex.Token() == XMLLex::Comment) {
            AddChild(std::make_unique<XMLcomment>(lex.Text()), *misc);
            lex.NextToken(false);
        } else if (lex.Token() == XMLLex::PIStart) {
            AddChild(ParsePI(), *misc);
        } else if (lex.Token() == XMLLex::Blank) {
            lex.NextToken(false);
        } else {
            return misc;
        }
    }
}

std::unique_ptr<XMLpi> XMLParse::ParsePI()
{
    lex.NextToken(true);
    if (lex.Token() == XMLLex::EndOfInput)
        Fail("unexpected end of file");
    if (lex.Token() != XMLLex::Name)
        Fail("expected element name");
    auto pi = std::make_unique<XMLpi>(lex.Text());
    lex.NextToken(true);
    // The instruction's pseudo-attributes end at "?>"; after it the lexer goes back to text mode.
    ParseAttributes(*pi, XMLLex::PIEnd);
    lex.NextToken(false);
    return pi;
}

void XMLParse::ParseAttributes(XMLelement& element, XMLLex::Kind end)
{
    for (;;) {
        if (lex.Token() == XMLLex::EndOfInput)
            Fail("unexpected end of file");
        // "/>" ends only an element tag; inside an instruction it falls to the Name check and
        // fails.
        if (lex.Token() == end || (end == XMLLex::TagEnd && lex.Token() == XMLLex::EmptyEnd))
            return;
        if (lex.Token() != XMLLex::Name)
            Fail("expected attribute or end of element");
        // Copied because the next NextToken overwrites Text().
        const std::string name = lex.Text();
        lex.NextToken(true);
        if (lex.Token() != XMLLex::Equals)
            Fail("expected '='");
        lex.NextToken(true);
        if (lex.Token() != XMLLex::String)
            Fail("expected string value");
        // A repeated name is appended, not replaced; FindAttribute later returns the last one.
        element.AddAttribute(name, lex.Text());
        lex.NextToken(true);
    }
}

std::unique_ptr<XMLelement> XMLParse::ParseElement(int depth)
{
    // With MaxDepth 256, an element at depth 256 passes and one nested inside it fails.
    if (depth > MaxDepth)
        Fail("elements nested too deeply");
    lex.NextToken(true);
    if (lex.Token() == XMLLex::EndOfInput)
        Fail("unexpected end of file");
    if (lex.Token() != XMLLex::Name)
        Fail("expected element name");
    auto element = std::make_unique<XMLelement>(lex.Text());
    lex.NextToken(true);
    ParseAttributes(*element, XMLLex::TagEnd);
    // Taken before NextToken replaces the token; text mode follows because content comes next.
    const bool empty = lex.Token() == XMLLex::EmptyEnd;
    lex.NextToken(false);
    if (!empty)
        ParseContent(*element, depth);
    return element;
}

void XMLParse::ParseContent(XMLelement& element, int depth)
{
    for (;;) {
        switch (lex.Token()) {
        case XMLLex::Blank:
        // Comments inside an element are dropped, unlike those around the root.
        case XMLLex::Comment:
            lex.NextToken(false);
            break;
        case XMLLex::Content:
            AddChild(std::make_unique<XMLtext>(lex.Text()), element);
            lex.NextToken(false);
            break;
        case XMLLex::StartTag:
            // ParseElement already leaves the token after the child's end tag, so nothing is read
            // here.
            AddChild(ParseElement(depth + 1), element);
            break;
        case XMLLex::EndTagStart:
            lex.NextToken(true);
            // The end tag must name this element exactly: "<a></b>" fails.
            if (lex.Token() != XMLLex::Name || lex.Text() != element.GetName())
                Fail("input is not well formed");
            lex.NextToken(true);
            if (lex.Token() != XMLLex::TagEnd)
                Fail("expected '>'");
            lex.NextToken(false);
            return;
        case XMLLex::EndOfInput:
            Fail("unexpected end of file");
        default:
            Fail("input is not well formed");
        }
    }
}

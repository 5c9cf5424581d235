#pragma once
// Reads an XML document by recursive descent over the lexer's tokens. Understands a declaration,
// comments and processing instructions around the root, a document type, elements with
// attributes in either quotes, text and comments; nothing more.

#include "XMLDoc.h"
#include "XMLLex.h"

#include <istream>
#include <memory>

class XMLParse
{
public:
    static constexpr int MaxDepth = 256;

    explicit XMLParse(std::istream& in, std::size_t inputLimit = XMLLex::DefaultInputLimit) : lex(in, inputLimit) {}
    virtual ~XMLParse() = default;
    XMLParse(const XMLParse&) = delete;
    XMLParse& operator=(const XMLParse&) = delete;

    // The whole document; throws XMLError "Line N: reason" (or the lexer's "Line Nreason").
    std::unique_ptr<XMLDoc> ParseDocument();

private:
    void ParseProlog(XMLDoc& doc);
    // The comments and instructions up to the next other token.
    std::unique_ptr<XMLmisc> ParseMisc();
    std::unique_ptr<XMLpi> ParsePI();
    // From the current start tag to the end of the element; the token after it is read.
    std::unique_ptr<XMLelement> ParseElement(int depth);
    // Attributes up to the token of kind end; the other ends of a tag are left to the caller.
    void ParseAttributes(XMLelement& element, XMLLex::Kind end);
    void ParseContent(XMLelement& element, int depth);
    [[noreturn]] void Fail(const char* reason) const;

    XMLLex lex;
};

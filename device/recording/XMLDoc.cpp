/*
 * Holds an XML document as a prolog, a root element and trailing comments or instructions, and
 * moves it to and from text. Write emits the declaration, the nodes before the document type, the
 * document type, the nodes after it, then the root and the trailing nodes, each part only when
 * present. Reading gathers a whole file into memory, then hands it to XMLParse, whose XMLError
 * becomes the reason text. Loading adds opening the file and reporting the reason on the standard
 * error stream.
 */
#include "XMLDoc.h"

#include "LogEscape.h"
#include "RegularFile.h"
#include "XMLLex.h"
#include "XMLParse.h"

#include <cstdio>
#include <iostream>
#include <sstream>

void XMLDocProlog::SetDeclaration(std::unique_ptr<XMLpi> pi)
{
    declaration = std::move(pi);
}

void XMLDocProlog::CreateDefaultDeclaration()
{
    auto pi = std::make_unique<XMLpi>("xml");
    pi->SetAttribute("version", "1.0");
    pi->SetAttribute("encoding", "ISO-8859-1");
    SetDeclaration(std::move(pi));
}

void XMLDocProlog::SetMiscAfterDoctype(std::unique_ptr<XMLmisc> misc)
{
    miscAfter = std::move(misc);
}

void XMLDocProlog::SetMiscBeforeDoctype(std::unique_ptr<XMLmisc> misc)
{
    miscBefore = std::move(misc);
}

void XMLDocProlog::SetDoctype(const std::string& text)
{
    doctype = text;
}

void XMLDocProlog::AddMiscAfterDoctype(std::unique_ptr<XMLnode> node)
{
    // Each container is made on the first node added, so an empty part writes nothing.
    if (!miscAfter)
        miscAfter = std::make_unique<XMLmisc>();
    AddChild(std::move(node), *miscAfter);
}

void XMLDocProlog::AddMiscBeforeDoctype(std::unique_ptr<XMLnode> node)
{
    if (!miscBefore)
        miscBefore = std::make_unique<XMLmisc>();
    AddChild(std::move(node), *miscBefore);
}

void XMLDocProlog::Write(std::ostream& out) const
{
    if (declaration)
        declaration->Write(out, 0);
    if (miscBefore)
        miscBefore->Write(out, 0);
    if (!doctype.empty()) {
        // Written in the form the lexer's declaration token reads back: "<!", the text, then ">".
        out << "<!" << doctype << ">\n";
        out.flush();
    }
    if (miscAfter)
        miscAfter->Write(out, 0);
}

void XMLDoc::SetMisc(std::unique_ptr<XMLmisc> container)
{
    misc = std::move(container);
}

void XMLDoc::AddMisc(std::unique_ptr<XMLnode> node)
{
    if (!misc)
        misc = std::make_unique<XMLmisc>();
    AddChild(std::move(node), *misc);
}

void XMLDoc::SetRoot(std::unique_ptr<XMLelement> element)
{
    root = std::move(element);
}

void XMLDoc::Write(std::ostream& out) const
{
    prolog.Write(out);
    if (root)
        root->Write(out, 0);
    if (misc)
        misc->Write(out, 0);
}

bool SaveXmlDocument(const XMLDoc& doc, const std::string& path)
{
    std::ostringstream out;
    doc.Write(out);
    std::string problem;
    // The reason from Replace is dropped; the caller only learns that saving failed.
    return RegularFile::Replace(path, out.str(), problem);
}

std::unique_ptr<XMLDoc> ReadXmlDocument(std::istream& in, std::string& error)
{
    try {
        XMLParse parser(in);
        return parser.ParseDocument();
    } catch (const XMLError& failure) {
        error = failure.what();
    }
    return nullptr;
}

std::unique_ptr<XMLDoc> ReadXmlFile(std::FILE* file, std::string& error)
{
    std::string text;
    char chunk[4096];
    // Reading stops once more than DefaultInputLimit bytes are held, so at most that limit plus
    // one 4096-byte chunk is read.
    for (std::size_t read; text.size() <= XMLLex::DefaultInputLimit && (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, read);
    // The error flag is read before fclose, after which the stream may not be queried; a read
    // error discards all text gathered.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "it cannot be read";
        return nullptr;
    }
    std::istringstream in(text);
    return ReadXmlDocument(in, error);
}

std::unique_ptr<XMLDoc> LoadXmlDocument(const std::string& path, std::string* error)
{
    std::string reason;
    std::unique_ptr<XMLDoc> doc;
    if (std::FILE* file = RegularFile::OpenForReading(path, reason))
        doc = ReadXmlFile(file, reason);
    else
        reason = " cannot open " + path;
    if (!doc) {
        // The reason can hold text from the file or its path, so it is escaped before it reaches
        // the log.
        std::cerr << talvon::escapedForLog(reason) << std::endl;
        if (error)
            *error = reason;
    }
    return doc;
}

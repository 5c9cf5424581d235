#include "XMLDoc.h"

#include "XMLParse.h"

#include <fstream>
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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    doc.Write(out);
    out.close();
    return !out.fail();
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

std::unique_ptr<XMLDoc> LoadXmlDocument(const std::string& path, std::string* error)
{
    std::string reason;
    std::unique_ptr<XMLDoc> doc;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        reason = " cannot open " + path;
    else
        doc = ReadXmlDocument(in, reason);
    if (!doc) {
        std::cerr << reason << std::endl;
        if (error)
            *error = reason;
    }
    return doc;
}

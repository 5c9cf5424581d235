#pragma once
// An XML document: its prolog (declaration, comments and instructions, document type), its root
// element and what follows the root. Written to and read from files.

#include "XMLnode.h"

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

class XMLDocProlog
{
public:
    XMLDocProlog() = default;
    virtual ~XMLDocProlog() = default;
    XMLDocProlog(const XMLDocProlog&) = delete;
    XMLDocProlog& operator=(const XMLDocProlog&) = delete;

    // Each Set replaces (and deletes) what was there.
    virtual void SetDeclaration(std::unique_ptr<XMLpi> pi);
    // The declaration xml with version "1.0" and encoding "ISO-8859-1".
    virtual void CreateDefaultDeclaration();
    virtual void SetMiscAfterDoctype(std::unique_ptr<XMLmisc> misc);
    virtual void SetMiscBeforeDoctype(std::unique_ptr<XMLmisc> misc);
    virtual void SetDoctype(const std::string& text);
    virtual const XMLpi* GetDeclaration() const { return declaration.get(); }
    virtual void Write(std::ostream& out) const;
    virtual void AddMiscAfterDoctype(std::unique_ptr<XMLnode> node);
    virtual void AddMiscBeforeDoctype(std::unique_ptr<XMLnode> node);

    const XMLmisc* MiscBefore() const { return miscBefore.get(); }
    const XMLmisc* MiscAfter() const { return miscAfter.get(); }
    const std::string& Doctype() const { return doctype; }

private:
    std::unique_ptr<XMLpi> declaration;
    std::unique_ptr<XMLmisc> miscBefore;
    std::string doctype;
    std::unique_ptr<XMLmisc> miscAfter;
};

class XMLDoc
{
public:
    XMLDoc() = default;
    virtual ~XMLDoc() = default;
    XMLDoc(const XMLDoc&) = delete;
    XMLDoc& operator=(const XMLDoc&) = delete;

    virtual void SetMisc(std::unique_ptr<XMLmisc> misc);
    // Adds to the comments and instructions after the root.
    virtual void AddMisc(std::unique_ptr<XMLnode> node);
    virtual void Write(std::ostream& out) const;
    virtual void SetRoot(std::unique_ptr<XMLelement> element);

    XMLDocProlog& Prolog() { return prolog; }
    const XMLDocProlog& Prolog() const { return prolog; }
    const XMLelement* Root() const { return root.get(); }
    XMLelement* Root() { return root.get(); }
    const XMLmisc* Misc() const { return misc.get(); }

private:
    XMLDocProlog prolog;
    std::unique_ptr<XMLelement> root;
    std::unique_ptr<XMLmisc> misc;
};

// Writes the document to path, replacing the file (by renaming a new one over it, never through a
// link); false when it could not be written whole.
bool SaveXmlDocument(const XMLDoc& doc, const std::string& path);
// Reads a document from path, a regular file reached without a link; null after writing why to the standard error stream (and to
// error, when given).
std::unique_ptr<XMLDoc> LoadXmlDocument(const std::string& path, std::string* error = nullptr);
// Reads a document from in; null with the reason in error.
std::unique_ptr<XMLDoc> ReadXmlDocument(std::istream& in, std::string& error);
// Reads a document from file, which it closes; null with the reason in error. What lies beyond the
// reader's own limit is left for it to refuse.
std::unique_ptr<XMLDoc> ReadXmlFile(std::FILE* file, std::string& error);

#pragma once
// The nodes of the library's small XML document model: elements with attributes, text, comments
// and processing instructions. Each node owns what it holds; deleting a node deletes its subtree.
// Names, values and text are kept decoded; the writer escapes them, so that any text of 0x20-0xFF
// (plate serials, channel names, calibration text) reads back the same.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// How the writer lays documents out; one set for the whole library.
struct XmlWriterSettings
{
    int indentStep = 2;
    bool indentEnabled = true;
    // Text on lines of its own, indented. Such text reads back with the layout's blanks, so the
    // library writes with it off.
    bool formatText = false;
};
XmlWriterSettings& TheXmlWriterSettings();

// Text with "&", "<", ">" and '"' as entity references.
std::string EscapeXml(const std::string& text);
// A name of an element, attribute or instruction, with every character that would end or break
// a name or, first, starts other markup (blanks, "!", "=", "/", "?", quotes, "<", ">", "&") as a
// character reference.
std::string EscapeXmlName(const std::string& name);
// The five predefined entities and character references of 1-255 decoded; anything else that
// starts with "&" stays as it is.
std::string DecodeXml(const std::string& text);

class XMLelement;

class XMLnode
{
public:
    explicit XMLnode(std::string name) : name(std::move(name)) {}
    virtual ~XMLnode() = default;
    XMLnode(const XMLnode&) = delete;
    XMLnode& operator=(const XMLnode&) = delete;

    virtual bool IsComment() const { return false; }
    virtual bool IsMisc() const { return false; }
    virtual bool IsElement() const { return false; }
    virtual bool IsAttribute() const { return false; }
    virtual bool IsText() const { return false; }
    virtual void Write(std::ostream& out, int indent) const = 0;
    virtual void SetParent(XMLelement* element) { parent = element; }
    XMLelement* GetParent() const { return parent; }
    const std::string& GetName() const { return name; }

protected:
    static void WriteIndent(std::ostream& out, int indent);
    // A newline, then a flush.
    static void EndLine(std::ostream& out);

    std::string name;
    XMLelement* parent = nullptr;
};

class XMLattr : public XMLnode
{
public:
    XMLattr(std::string name, std::string value) : XMLnode(std::move(name)), value(std::move(value)) {}
    bool IsAttribute() const override { return true; }
    const std::string& GetValue() const { return value; }
    // A blank, the name, "=" and the value in double quotes.
    void Write(std::ostream& out, int indent) const override;

private:
    std::string value;
};

class XMLtext : public XMLnode
{
public:
    explicit XMLtext(std::string text) : XMLnode(std::move(text)) {}
    bool IsText() const override { return true; }
    const std::string& GetText() const { return name; }
    void Write(std::ostream& out, int indent) const override;
};

class XMLcomment : public XMLnode
{
public:
    explicit XMLcomment(std::string text) : XMLnode(std::move(text)) {}
    bool IsComment() const override { return true; }
    void Write(std::ostream& out, int indent) const override;
};

class XMLelement : public XMLnode
{
public:
    using XMLnode::XMLnode;
    bool IsElement() const override { return true; }

    void SetAttribute(const std::string& attribute, unsigned value);
    void SetAttribute(const std::string& attribute, int value);
    void SetAttribute(const std::string& attribute, bool value);
    void SetAttribute(const std::string& attribute, const std::string& value);
    void SetAttribute(const std::string& attribute, const char* value) { SetAttribute(attribute, std::string(value)); }
    // Appends an attribute; an element may hold several of one name.
    void AddAttribute(const std::string& attribute, const std::string& value);
    // The last attribute of exactly that name, or null.
    const XMLattr* FindAttribute(const std::string& attribute) const;
    // Its value, or an empty text.
    std::string GetAttributeValue(const std::string& attribute) const;
    // The first child when it is text, else null.
    const XMLtext* GetTextChild() const;
    // Its text, or an empty text.
    std::string GetText() const;

    const std::vector<std::unique_ptr<XMLnode>>& Children() const { return children; }
    const std::vector<std::unique_ptr<XMLattr>>& Attributes() const { return attributes; }
    void Add(std::unique_ptr<XMLnode> node);

    void Write(std::ostream& out, int indent) const override;

protected:
    void WriteAttributes(std::ostream& out) const;
    void WriteChildren(std::ostream& out, int indent) const;

private:
    // The element from its start tag on, its children indented from indent.
    void WriteTags(std::ostream& out, int indent) const;

    std::vector<std::unique_ptr<XMLnode>> children;
    std::vector<std::unique_ptr<XMLattr>> attributes;
};

// Appends node to the element's children and makes the element its parent.
void AddChild(std::unique_ptr<XMLnode> node, XMLelement& element);

// A processing instruction: the name is its target, the attributes its pseudo-attributes.
class XMLpi : public XMLelement
{
public:
    using XMLelement::XMLelement;
    void Write(std::ostream& out, int indent) const override;
};

// The comments and processing instructions around the root element.
class XMLmisc : public XMLelement
{
public:
    XMLmisc() : XMLelement("<misc>") {}
    bool IsMisc() const override { return true; }
    // Each child at indent 0.
    void Write(std::ostream& out, int indent) const override;
};

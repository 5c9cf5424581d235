/*
 * Implements the node model's escaping, decoding and writing. Writing walks down from an element:
 * Write indents, WriteTags prints the start tag and attributes, and WriteChildren writes each
 * child one indent step deeper. Every element, comment and formatted text ends its line with a
 * flushed newline. All layout comes from the single XmlWriterSettings that TheXmlWriterSettings
 * returns, so a change to it affects every later write. Names go through EscapeXmlName, and values
 * and text through EscapeXml; DecodeXml turns the references these produce back into characters.
 */
#include "XMLnode.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

// A predefined entity's reference text and the character it stands for.
struct Entity
{
    const char* reference;
    char character;
};
constexpr Entity predefinedEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

// The six blanks that isspace matches in the C locale, tested without depending on the locale.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A character reference "&#N;" or "&#xH;" of 1-255 at text[at]: its length, or 0.
std::size_t CharacterReference(const std::string& text, std::size_t at, char& character)
{
    // At most six characters from '&' to ';' are allowed, so there are no more than four decimal
    // or three hex digits and the value cannot overflow: "&#1234;" passes this check and is then
    // rejected as above 255.
    const std::size_t end = text.find(';', at);
    if (end == std::string::npos || end > at + 6 || text.compare(at, 2, "&#") != 0)
        return 0;
    const bool hex = at + 2 < end && (text[at + 2] == 'x' || text[at + 2] == 'X');
    const std::size_t digitsAt = at + (hex ? 3 : 2);
    // "&#;" and "&#x;" have no digits and are not references.
    if (digitsAt >= end)
        return 0;
    long value = 0;
    for (std::size_t i = digitsAt; i < end; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return 0;
        value = value * (hex ? 16 : 10) + digit;
    }
    // Zero is excluded, so a reference never yields a NUL character; 255 is the most one char
    // holds.
    if (value < 1 || value > 255)
        return 0;
    character = static_cast<char>(value);
    // The length includes '&' and ';': "&#60;" gives 5.
    return end - at + 1;
}

} // namespace

XmlWriterSettings& TheXmlWriterSettings()
{
    // Created on first call and shared by every writer from then on.
    static XmlWriterSettings settings;
    return settings;
}

std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        // The apostrophe is left alone, since attribute values are always written in double
        // quotes.
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string EscapeXmlName(const std::string& name)
{
    std::string escaped;
    escaped.reserve(name.size());
    for (char c : name) {
        // The '\0' test is needed because strchr finds the string's terminator for it; a NUL
        // therefore passes unchanged. For example "a b" becomes "a&#32;b".
        if (IsBlank(c) || (c != '\0' && std::strchr("!=/?'\"<>&", c)))
            escaped += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else
            escaped += c;
    }
    return escaped;
}

std::string DecodeXml(const std::string& text)
{
    // Fast path: with no '&' the text comes back unchanged.
    if (text.find('&') == std::string::npos)
        return text;
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            decoded += text[i++];
            continue;
        }
        std::size_t length = 0;
        char character = 0;
        for (const Entity& entity : predefinedEntities) {
            if (text.compare(i, std::strlen(entity.reference), entity.reference) == 0) {
                length = std::strlen(entity.reference);
                character = entity.character;
            }
        }
        if (length == 0)
            length = CharacterReference(text, i, character);
        // An unknown '&' is copied and the scan resumes after it, so "&foo;" stays as it is. A
        // known reference is skipped whole, so "&amp;lt;" decodes once, to "&lt;".
        if (length == 0) {
            decoded += text[i++];
        } else {
            decoded += character;
            i += length;
        }
    }
    return decoded;
}

void XMLnode::WriteIndent(std::ostream& out, int indent)
{
    // A zero or negative indent, or indentEnabled off, writes no spaces.
    if (TheXmlWriterSettings().indentEnabled && indent > 0)
        out << std::string(static_cast<std::size_t>(indent), ' ');
}

void XMLnode::EndLine(std::ostream& out)
{
    out << '\n';
    // The flush sends each finished line to the stream at once.
    out.flush();
}

void XMLattr::Write(std::ostream& out, int) const
{
    out << ' ' << EscapeXmlName(name) << "=\"" << EscapeXml(value) << '"';
}

void XMLtext::Write(std::ostream& out, int indent) const
{
    // The reader drops blanks at the start of a text as layout; written as references they stay.
    std::string escaped = EscapeXml(name);
    // Only the first character is changed: " x" is written "&#32;x".
    if (!escaped.empty() && IsBlank(escaped.front()))
        escaped.replace(0, 1, "&#" + std::to_string(static_cast<unsigned char>(escaped.front())) + ";");
    // Unformatted text sits directly between the tags, with no indent or newline.
    if (!TheXmlWriterSettings().formatText) {
        out << escaped;
        return;
    }
    WriteIndent(out, indent);
    out << escaped;
    EndLine(out);
}

void XMLcomment::Write(std::ostream& out, int) const
{
    // The comment text is written as it is, with no escaping.
    out << "<!--" << name << "-->";
    EndLine(out);
}

// All the SetAttribute overloads append through AddAttribute, so setting a name twice keeps both,
// and lookups see the newer one.
void XMLelement::SetAttribute(const std::string& attribute, unsigned value)
{
    AddAttribute(attribute, std::to_string(value));
}

void XMLelement::SetAttribute(const std::string& attribute, int value)
{
    AddAttribute(attribute, std::to_string(value));
}

void XMLelement::SetAttribute(const std::string& attribute, bool value)
{
    AddAttribute(attribute, value ? "true" : "false");
}

void XMLelement::SetAttribute(const std::string& attribute, const std::string& value)
{
    AddAttribute(attribute, value);
}

void XMLelement::AddAttribute(const std::string& attribute, const std::string& value)
{
    attributes.push_back(std::make_unique<XMLattr>(attribute, value));
}

const XMLattr* XMLelement::FindAttribute(const std::string& attribute) const
{
    // Searching from the back returns the last of any duplicates.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        if ((*it)->GetName() == attribute)
            return it->get();
    }
    return nullptr;
}

std::string XMLelement::GetAttributeValue(const std::string& attribute) const
{
    const XMLattr* found = FindAttribute(attribute);
    return found ? found->GetValue() : std::string();
}

const XMLtext* XMLelement::GetTextChild() const
{
    // Only the first child counts; text after an element child is not found here.
    if (children.empty() || !children.front()->IsText())
        return nullptr;
    return static_cast<const XMLtext*>(children.front().get());
}

std::string XMLelement::GetText() const
{
    const XMLtext* text = GetTextChild();
    return text ? text->GetText() : std::string();
}

void XMLelement::Add(std::unique_ptr<XMLnode> node)
{
    // The parent is set before the move, because node is empty afterwards.
    node->SetParent(this);
    children.push_back(std::move(node));
}

void AddChild(std::unique_ptr<XMLnode> node, XMLelement& element)
{
    element.Add(std::move(node));
}

void XMLelement::Write(std::ostream& out, int indent) const
{
    WriteIndent(out, indent);
    WriteTags(out, indent);
}

void XMLelement::WriteTags(std::ostream& out, int indent) const
{
    out << '<' << EscapeXmlName(name);
    WriteAttributes(out);
    // With no children the tag closes itself, as in <a x="1"/>.
    if (children.empty()) {
        out << "/>";
        EndLine(out);
        return;
    }
    out << '>';
    WriteChildren(out, indent);
    out << "</" << EscapeXmlName(name) << '>';
    EndLine(out);
}

void XMLelement::WriteAttributes(std::ostream& out) const
{
    for (const std::unique_ptr<XMLattr>& attribute : attributes)
        attribute->Write(out, 0);
}

void XMLelement::WriteChildren(std::ostream& out, int indent) const
{
    const XmlWriterSettings& settings = TheXmlWriterSettings();
    // WriteTags calls this only when there are children, so front() exists. Unformatted text that
    // comes first follows '>' on the same line, as in <a>hi</a>.
    if (settings.formatText || !children.front()->IsText())
        EndLine(out);
    bool afterText = false;
    for (const std::unique_ptr<XMLnode>& child : children) {
        // Each child is one step deeper: at indent 2 with step 2, children get 4.
        const int childIndent = indent + settings.indentStep;
        // Blanks between a text and the element after it would read back as part of the text.
        if (afterText && !settings.formatText && typeid(*child) == typeid(XMLelement))
            static_cast<const XMLelement&>(*child).WriteTags(out, childIndent);
        else
            child->Write(out, childIndent);
        afterText = child->IsText();
    }
    // Without formatText the end tag follows the last child's output directly, with no indent.
    if (settings.formatText)
        WriteIndent(out, indent);
}

void XMLpi::Write(std::ostream& out, int) const
{
    out << "<?" << EscapeXmlName(name);
    WriteAttributes(out);
    // The tag closes with a blank before "?>".
    out << " ?>";
    EndLine(out);
}

void XMLmisc::Write(std::ostream& out, int) const
{
    // Only the children are written; the misc element's own name never is.
    for (const std::unique_ptr<XMLnode>& child : Children())
        child->Write(out, 0);
}

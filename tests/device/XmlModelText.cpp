/*
 * Builds a comparable text for an XML model and random element trees for tests. modelText writes
 * each name, attribute and non-element child with its length in front, recursing into child
 * elements. randomElement draws names, attribute values and texts from one generator and nests
 * elements until depth 4.
 */
#include "XmlModelText.h"

namespace {

int number(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

std::string randomName(std::mt19937& random)
{
    static const std::string first = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    static const std::string rest = first + "0123456789.-";
    // The first character is a letter or '_', then 0 to 8 more that may include digits, '.' and
    // '-', so names are 1 to 9 characters long.
    std::string name(1, first[static_cast<std::size_t>(number(random, 0, static_cast<int>(first.size()) - 1))]);
    for (int i = number(random, 0, 8); i > 0; --i)
        name += rest[static_cast<std::size_t>(number(random, 0, static_cast<int>(rest.size()) - 1))];
    return name;
}

std::string randomText(std::mt19937& random, int shortest)
{
    std::string text;
    for (int i = number(random, shortest, 24); i > 0; --i)
        text += static_cast<char>(number(random, 0x20, 0xFF));
    return text;
}

} // namespace

std::string modelText(const XMLelement& element)
{
    // The length prefix, e.g. "<2:ab" for "ab", keeps a name holding ':' or '>' from being read as
    // markup.
    std::string text = "<" + std::to_string(element.GetName().size()) + ":" + element.GetName();
    for (const std::unique_ptr<XMLattr>& attribute : element.Attributes()) {
        text += " " + std::to_string(attribute->GetName().size()) + ":" + attribute->GetName() + "="
            + std::to_string(attribute->GetValue().size()) + ":" + attribute->GetValue();
    }
    text += ">";
    for (const std::unique_ptr<XMLnode>& child : element.Children()) {
        if (child->IsElement())
            text += modelText(static_cast<const XMLelement&>(*child));
        else
            text += "[" + std::to_string(child->GetName().size()) + ":" + child->GetName() + "]";
    }
    return text + "</>";
}

std::unique_ptr<XMLelement> randomElement(std::mt19937& random, int depth)
{
    auto element = std::make_unique<XMLelement>(randomName(random));
    for (int i = number(random, 0, 3); i > 0; --i)
        element->AddAttribute(randomName(random), randomText(random, 0));
    bool afterText = false;
    // Elements at depth 4 or deeper get no children, which bounds the nesting.
    for (int i = depth < 4 ? number(random, 0, 4) : 0; i > 0; --i) {
        // afterText stops two texts being added in a row; adding an element child clears it.
        if (!afterText && number(random, 0, 2) == 0) {
            AddChild(std::make_unique<XMLtext>(randomText(random, 1)), *element);
            afterText = true;
        } else {
            AddChild(randomElement(random, depth + 1), *element);
            afterText = false;
        }
    }
    return element;
}

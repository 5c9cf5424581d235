#include "LogEscape.h"

namespace talvon {

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned value, int digits)
{
    // Writes the lowest digits*4 bits, most significant nibble first: value 0x2028 with 4 digits
    // gives "2028".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(value >> shift) & 15];
}

// The length of the UTF-8 sequence at text[i] with its code point, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Sequence(std::string_view text, std::size_t i, unsigned& codePoint)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned minimum = 0;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
    // leads from 0xF5 up would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 A8 gives 0x02, then 0x80, then 0x2028.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string escapedForLog(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            escaped += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
        case '\t': escaped += "\\t"; ++i; continue;
        case '\n': escaped += "\\n"; ++i; continue;
        case '\r': escaped += "\\r"; ++i; continue;
        default: break;
        }
        unsigned codePoint = 0;
        // A byte below 0x80 that reaches here is a C0 control or DEL, so it always takes the \xHH
        // form.
        const std::size_t length = c >= 0x80 ? utf8Sequence(text, i, codePoint) : 0;
        if (length == 0) {
            escaped += "\\x";
            appendHex(escaped, c, 2);
            ++i;
        } else if (codePoint <= 0x9F || codePoint == 0x2028 || codePoint == 0x2029) {
            escaped += "\\u";
            appendHex(escaped, codePoint, 4);
            i += length;
        } else {
            escaped.append(text.substr(i, length));
            i += length;
        }
    }
    return escaped;
}

} // namespace talvon

/*
 * Converts between UTF-8 bytes and wide text, one wchar_t for each code point and never a
 * surrogate pair. Decoding replaces each bad byte with U+FFFD and resumes at the next byte;
 * encoding replaces values that are no code point.
 */
#include "WideText.h"

namespace talvon {

std::wstring widenUtf8(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    const auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byteAt(i);
        std::size_t length = 1;
        char32_t code = lead;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0x80) {
            // Bytes 0x80 to 0xC1 cannot start a sequence; leads C0 and C1 could only give overlong
            // two-byte forms.
            length = 0;
        }
        // A sequence cut off by the end of the text counts as invalid.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = byteAt(i + k);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // The shortest form is required: E0 80 80 decodes to 0, below 0x800, and is replaced.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        // Only one byte is replaced before decoding goes on: E2 28 A1 gives U+FFFD, '(' and
        // U+FFFD, as 28 is not a continuation byte and A1 cannot lead.
        if (!valid || overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            wide.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return wide;
}

std::string narrowToUtf8(const std::wstring& text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t wc : text) {
        char32_t code = static_cast<char32_t>(wc);
        // A negative wchar_t converts to a value above 0x10FFFF and is replaced too.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        if (code < 0x80) {
            narrow.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            narrow.push_back(static_cast<char>(0xC0 | (code >> 6)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            narrow.push_back(static_cast<char>(0xE0 | (code >> 12)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            narrow.push_back(static_cast<char>(0xF0 | (code >> 18)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return narrow;
}

} // namespace talvon

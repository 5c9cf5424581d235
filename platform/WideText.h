#pragma once
// Conversion between the UTF-8 byte paths of this platform and the wide texts of the Win32 interfaces.

#include <string>

namespace talvon {

// Bytes that are not valid UTF-8 become U+FFFD.
std::wstring widenUtf8(const std::string& text);
std::string narrowToUtf8(const std::wstring& text);

} // namespace talvon

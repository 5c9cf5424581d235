#pragma once
// Text from outside (a file name, a client's ID, a plate's serial) on its way into a log line.

#include <string>
#include <string_view>

namespace talvon {

// The text with everything that could end a line or pass as a control character written out: tab
// and line ends as "\t", "\n", "\r", other control characters and bytes that are not UTF-8 as
// "\xHH", and the Unicode controls and line separators (U+0080-U+009F, U+2028, U+2029) as
// "\uHHHH". Everything else passes as it is, a backslash too, so that Windows paths read as
// they are.
std::string escapedForLog(std::string_view text);

} // namespace talvon

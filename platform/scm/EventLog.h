#pragma once
// The event log: one append-only text file under the manager's folder, one entry per line:
// time (UTC), source, event type, event ID, category, the strings, the data in hex, separated by
// tabs. Entries from several processes never mix: each is one write under an exclusive lock. The
// file is bounded as the manager's other logs are.

#include <string>
#include <vector>

namespace talvon::scm {

struct EventEntry {
    std::string source;
    unsigned type = 0;
    unsigned eventId = 0;
    unsigned category = 0;
    std::vector<std::string> strings;
    std::string data;
};

// A text field with tab, line ends, backslash and other control characters escaped (\t, \n, \r,
// \\, \xHH), so it cannot break the line. Several strings are joined by "\0".
std::string escapeLogText(const std::string& text);
std::string formatEventLine(const EventEntry& entry, long long unixMilliseconds);
// Appends line to the event log in the manager's folder.
bool appendEventLine(const std::string& folder, const std::string& line);

} // namespace talvon::scm

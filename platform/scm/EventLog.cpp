/*
 * Turns an event into one tab-separated text line and appends it through a BoundedLog on the event
 * log file, sharing that class's size limit and folder lock.
 */
#include "EventLog.h"

#include "BoundedLog.h"
#include "ScmPlaces.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace talvon::scm {

namespace {

const char hexDigits[] = "0123456789abcdef";

std::string utcTime(long long unixMilliseconds)
{
    // Whole seconds rounded down, so that a time before 1970 keeps its milliseconds in 0..999.
    const long long milliseconds = ((unixMilliseconds % 1000) + 1000) % 1000;
    const std::time_t seconds = static_cast<std::time_t>((unixMilliseconds - milliseconds) / 1000);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds));
    return std::string(text, length) + fraction;
}

} // namespace

std::string escapeLogText(const std::string& text)
{
    std::string escaped;
    // Bytes of 0x80 and above pass unchanged, so UTF-8 text stays readable; 0x1b becomes \x1b.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\t': escaped += "\\t"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                escaped += "\\x";
                escaped += hexDigits[c >> 4];
                escaped += hexDigits[c & 15];
            } else {
                escaped += static_cast<char>(c);
            }
        }
    }
    return escaped;
}

std::string formatEventLine(const EventEntry& entry, long long unixMilliseconds)
{
    std::string strings;
    for (std::size_t i = 0; i < entry.strings.size(); ++i)
        strings += (i ? "\\0" : "") + escapeLogText(entry.strings[i]);
    std::string data;
    for (unsigned char c : entry.data) {
        data += hexDigits[c >> 4];
        data += hexDigits[c & 15];
    }
    // The data field is two lowercase hex digits per byte and is empty when there is no data.
    return utcTime(unixMilliseconds) + "\t" + escapeLogText(entry.source) + "\t" + std::to_string(entry.type) + "\t"
        + std::to_string(entry.eventId) + "\t" + std::to_string(entry.category) + "\t" + strings + "\t" + data + "\n";
}

bool appendEventLine(const std::string& folder, const std::string& line)
{
    // A new BoundedLog is made for each line, so the file is opened on every call and its limit
    // read from the environment each time.
    BoundedLog log(folder, eventLogName);
    return log.append(line.data(), line.size());
}

} // namespace talvon::scm

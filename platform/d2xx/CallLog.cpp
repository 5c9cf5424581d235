/*
 * Formats call records and keeps the log bounded, dropping the oldest record once kLimit are held.
 */
#include "CallLog.h"

namespace talvon::sim {

std::string CallRecord::text() const
{
    // With no arguments the comma is left out: "FT_Close(TP000101) = 0".
    return std::string(function) + "(" + device + (arguments.empty() ? "" : ", " + arguments) + ") = " + std::to_string(status);
}

void CallLog::add(CallRecord record)
{
    if (entries.size() == kLimit)
        entries.pop_front();
    entries.push_back(std::move(record));
}

} // namespace talvon::sim

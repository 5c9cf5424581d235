#pragma once

#include "Ftd2xx.h"
#include "SimClock.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace talvon::sim {

// One driver call: "FT_SetBaudRate(TP000101, 1500000) = 0".
struct CallRecord
{
    Nanos time;
    std::string_view function; // a literal: the log costs no allocation for it
    std::string device;    // the converter's serial, "-" for none
    std::string arguments; // as the call passed them; bytes written in hexadecimal
    FT_STATUS status;

    std::string text() const;
};

// The driver calls made so far, the newest kLimit of them.
class CallLog
{
public:
    static constexpr std::size_t kLimit = 100000;

    void add(CallRecord record);
    std::vector<CallRecord> records() const { return {entries.begin(), entries.end()}; }
    void clear() { entries.clear(); }

private:
    std::deque<CallRecord> entries;
};

} // namespace talvon::sim

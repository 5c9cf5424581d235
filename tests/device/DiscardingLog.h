#pragma once

#include "DeviceContext.h"

// A log for the plate layer built without the library behind it: lines are formatted (to catch
// bad arguments) and dropped.
class DiscardingLog : public DeviceLog
{
public:
    void LogMessage(const char* format, va_list arguments) override;

    // Default settings, lines to this log.
    DeviceContext context {{}, *this};
};

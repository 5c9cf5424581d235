#pragma once

#include <cstdarg>

// Where the library's log lines go: the log queue of the library object, or a test's stand-in.
class DeviceLog
{
public:
    virtual ~DeviceLog() = default;
    virtual void LogMessage(const char* format, va_list arguments) = 0;
};

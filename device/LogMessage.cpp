/*
 * Passes printf-style lines to the library's log queue. LogDiagnostic and LogTrace first check
 * their setting and return before the arguments are started.
 */
#include "LogMessage.h"

#include "DeviceLibrary.h"

#include <cstdarg>

void LogMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    TheDeviceLibrary().log.LogMessage(format, arguments);
    va_end(arguments);
}

void LogDiagnostic(const char* format, ...)
{
    // The check comes before va_start, so a line that is switched off is never formatted.
    if (!TheDeviceSettings().extraDiagnostic)
        return;
    va_list arguments;
    va_start(arguments, format);
    TheDeviceLibrary().log.LogMessage(format, arguments);
    va_end(arguments);
}

void LogTrace(const char* format, ...)
{
    if (!TheDeviceSettings().extraTrace)
        return;
    va_list arguments;
    va_start(arguments, format);
    TheDeviceLibrary().log.LogMessage(format, arguments);
    va_end(arguments);
}

/*
 * Formats log lines for DeviceContext by handing each argument list to the shared log; the
 * diagnostic and trace forms return before any formatting when their setting is off.
 */
#include "DeviceContext.h"

#include <cstdarg>

void DeviceContext::LogMessage(const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    log.LogMessage(format, arguments);
    va_end(arguments);
}

void DeviceContext::LogDiagnostic(const char* format, ...) const
{
    if (!settings.extraDiagnostic)
        return;
    va_list arguments;
    va_start(arguments, format);
    log.LogMessage(format, arguments);
    va_end(arguments);
}

void DeviceContext::LogTrace(const char* format, ...) const
{
    if (!settings.extraTrace)
        return;
    va_list arguments;
    va_start(arguments, format);
    log.LogMessage(format, arguments);
    va_end(arguments);
}

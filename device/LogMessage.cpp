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

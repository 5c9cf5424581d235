/*
 * Formats each log line into a stack buffer, then drops it.
 */
#include "DiscardingLog.h"

#include <cstdio>

void DiscardingLog::LogMessage(const char* format, va_list arguments)
{
    char line[4096];
    std::vsnprintf(line, sizeof line, format, arguments);
}

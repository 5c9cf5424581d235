// The log of the sanitized fuzz test: it builds the decoders and the calibration reader without
// the library behind them, so their log lines are formatted (to catch bad arguments) and dropped.
#include "LogMessage.h"

#include <cstdarg>
#include <cstdio>

void LogMessage(const char* format, ...)
{
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
}

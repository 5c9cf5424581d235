#pragma once

#include <QString>

// Client-supplied text as it may go into a log line: at most its first 256 bytes of UTF-8 (cut on a
// character boundary), then "... (N bytes)" with its full UTF-8 length; short text is unchanged.
// So each refused request adds a bounded line to the service's log, whatever its size.
QString clippedForLog(const QString& text);

#pragma once

#include <QString>

// Outside text (a file name, a client's ID or command, a reason that carries them) as it may go
// into a log line: nothing in it can end the line or pass as a control character (see
// talvon::escapedForLog).
QString escapedForLog(const QString& text);

// Client-supplied text as it may go into a log line: at most its first 256 bytes of UTF-8 (cut on a
// character boundary), then "... (N bytes)" with its full UTF-8 length; short text is unchanged.
// So each refused request adds a bounded line to the service's log, whatever its size.
QString clippedForLog(const QString& text);

#pragma once

#include <QString>

// Client-supplied text as it may go into a log line: at most its first kilobyte of UTF-8 (cut on a
// character boundary), then "... (N bytes)" with its full UTF-8 length; short text is unchanged.
QString clippedForLog(const QString& text);

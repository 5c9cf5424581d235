#pragma once

#include <QString>
#include <string>

// Outside text (a file name, a client's ID or command, a reason that carries them) as it may go
// into a log line: nothing in it can end the line or pass as a control character (see
// talvon::escapedForLog).
QString escapedForLog(const QString& text);
// The same for a system's text (a path, an error reason) in the local 8-bit encoding.
QString escapedForLog(const std::string& systemText);

#pragma once

#include <QString>

// Outside text (a file name, a client's ID or command, a reason that carries them) as it may go
// into a log line: nothing in it can end the line or pass as a control character (see
// talvon::escapedForLog).
QString escapedForLog(const QString& text);

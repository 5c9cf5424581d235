#pragma once
// Console control events. POSIX signals stand for the console events: SIGINT is CTRL_C_EVENT,
// SIGQUIT CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT and SIGTERM CTRL_SHUTDOWN_EVENT. As on Windows,
// the handlers run on a thread of the layer's own, the most recently added first, until one
// returns TRUE.

#include "Win32Types.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD controlType);

// Adds or removes a handler. A null handler is not supported. The first added handler installs
// the signal handling and starts the control thread.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

namespace talvon {

// When every handler returns FALSE the layer takes the default action: an interrupt or break
// ends the process at once; a close or shutdown first gives the process this long to end on its
// own (its handlers have usually asked it to), then ends it. A log-off does nothing.
void setConsoleCloseGracePeriod(int milliseconds);

} // namespace talvon

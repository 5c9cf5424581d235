#pragma once
// The request that keeps the system awake while a thread works. There is no power manager to ask
// here: a server on this platform does not go to sleep on its own, so the request is kept per
// thread and answered as Windows answers it.

#include "Win32Types.h"

using EXECUTION_STATE = DWORD;

constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001u;
constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002u;
constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040u;
constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000u;

// Returns the thread's previous state, or 0 when the request is refused (unknown flags, or away
// mode without ES_CONTINUOUS). With ES_CONTINUOUS the state lasts until the next such call.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

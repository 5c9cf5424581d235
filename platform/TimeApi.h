#pragma once
// Win32 clocks and sleeping: the tick count, the performance counter and Sleep.

#include "Win32Types.h"

// Milliseconds since the system started, in 32 bits: it wraps to 0 after about 49.7 days.
DWORD GetTickCount();

// A monotonic high-resolution counter and its counts per second.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void Sleep(DWORD milliseconds);

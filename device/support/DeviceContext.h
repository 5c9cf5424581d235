#pragma once
// What the library object hands its device manager and each plate when they are made, in place
// of globals: the settings and the log they write to. Plates read the settings, some for every
// frame, through the reference they hold; of the settings only the sequence check changes while
// plates stream.

#include "DeviceLog.h"
#include "DeviceSettings.h"

struct DeviceContext
{
    DeviceSettings settings;
    DeviceLog& log;

    // One line of the log; its text begins with its level word: "INFO:", "NOTE:", "DIAG:",
    // "TRACE:", "ERROR:", "DEVICE FAULT:" or "WORKAROUND:".
    void LogMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // A "DIAG:" line, written only while the ExtraDiagnostic setting is on.
    void LogDiagnostic(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // A "TRACE:" line, written only while the ExtraTrace setting is on.
    void LogTrace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

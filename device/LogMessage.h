#pragma once
// Writes one line to the library's log (LogQueue.h). The text begins with its level word:
// "INFO:", "NOTE:", "DIAG:", "TRACE:", "ERROR:", "DEVICE FAULT:" or "WORKAROUND:".

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A "DIAG:" line, written only while the ExtraDiagnostic setting is on.
void LogDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A "TRACE:" line, written only while the ExtraTrace setting is on.
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

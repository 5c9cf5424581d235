#pragma once
// Crash reporting: catches fatal signals process-wide, lets a callback decide whether a report is
// made, and writes the report (application, version, signal, thread, stack) into the crash-report
// folder under the root ("CrashReports", which must be this user's and is never reached through a
// link; each report is made new beside its name and renamed into place). When something else
// stands there, crashes are still caught, and a crash tells stderr why no report was written,
// naming it. There is no network here, so the upload and e-mail addresses are kept in
// the report for whoever forwards it.

#include "Win32Types.h"

struct CrashKitCrashInfo {
    int signalNumber;
    const void* faultAddress;
    long threadId;
};

// Returning FALSE suppresses the report; the process ends either way.
using CrashKitCallback = BOOL (*)(const CrashKitCrashInfo* info);

// Catch every kind of fatal error the kit knows.
constexpr DWORD CrashKitAllHandlers = 0x1FFF;
// Upload the report with binary encoding over HTTP.
constexpr DWORD CrashKitHttpBinaryEncoding = 0x2000;

struct CrashKitInstallInfo {
    const char* applicationName;
    const char* applicationVersion;
    const char* emailSubject;
    const char* emailRecipient;
    const char* uploadUrl;
    const char* privacyPolicyUrl;
    int httpPriority;
    int smtpPriority;
    int mapiPriority;
    DWORD flags;
    CrashKitCallback callback;
};

// Installs crash handling for the process and the calling thread. 0 on success; otherwise the
// reason is available from crashKitLastError.
int crashKitInstall(const CrashKitInstallInfo* info);
int crashKitUninstall();

// Installs crash handling on the calling thread: an alternate signal stack, so that a stack
// overflow is caught too. Undone automatically when the thread ends.
int crashKitInstallOnThread(DWORD flags);

// Copies the reason for the last failure (at most size-1 characters and a terminator); returns
// the number of characters copied.
int crashKitLastError(char* buffer, unsigned size);

#pragma once

#include "CrashReportKit.h"
#include "TalvonDevice.h"

// Installs crash reporting for the life of main and uninstalls it at the end.
class CrashReporterGuard
{
public:
    CrashReporterGuard() = default;
    ~CrashReporterGuard();
    CrashReporterGuard(const CrashReporterGuard&) = delete;
    CrashReporterGuard& operator=(const CrashReporterGuard&) = delete;

    // Uses the application's name and version, which must be set first.
    void installCrashReporter(bool binaryHttpEncoding);
    bool isInstalled() const { return installed; }

    // Crash handling for a thread that the device library starts.
    static int TALVON_STDCALL installOnThread(TalvonHandle deviceHandle, int threadKind, void* userData);
    static BOOL crashCallback(const CrashKitCrashInfo* info);

private:
    bool installed = false;
};

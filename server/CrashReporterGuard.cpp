/*
 * Installs crash reporting once through the crash kit, using the application's name and version
 * together with upload and policy addresses built from the organisation's report host. On success
 * it also asks the device library to call installOnThread for the threads it starts. The installed
 * flag makes a second call do nothing, and it lets the destructor uninstall only what was actually
 * installed.
 */
#include "CrashReporterGuard.h"

#include "OrganisationSettings.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QString>

namespace {

// Further kit options that the reports are made with.
constexpr DWORD reportOptions = 0x4000 | 0x40000 | 0x200000;

} // namespace

CrashReporterGuard::~CrashReporterGuard()
{
    if (installed) {
        crashKitUninstall();
        installed = false;
    }
}

void CrashReporterGuard::installCrashReporter(bool binaryHttpEncoding)
{
    if (installed)
        return;
    // These byte arrays must stay alive through crashKitInstall, because info holds their
    // constData pointers.
    const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
    const QByteArray version = QCoreApplication::applicationVersion().toLocal8Bit();
    const QByteArray subject = QStringLiteral("%1 %2 Crash Report")
                                   .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion())
                                   .toLocal8Bit();
    const QByteArray uploadUrl = QByteArray(organisation::crashReportHost) + "/filecrashreport.php";
    const QByteArray privacyUrl = QByteArray(organisation::crashReportHost) + "/crashprivacypolicy.html";

    CrashKitInstallInfo info {};
    info.applicationName = name.constData();
    info.applicationVersion = version.constData();
    info.emailSubject = subject.constData();
    info.emailRecipient = organisation::crashReportEmail;
    info.uploadUrl = uploadUrl.constData();
    info.privacyPolicyUrl = privacyUrl.constData();
    info.httpPriority = 3;
    info.smtpPriority = 2;
    info.mapiPriority = 1;
    // The binary HTTP encoding flag is added only when the caller asks for it.
    info.flags = CrashKitAllHandlers | reportOptions | (binaryHttpEncoding ? CrashKitHttpBinaryEncoding : 0);
    info.callback = crashCallback;
    // On a nonzero return the kit's message is read into a fixed buffer and installed stays false,
    // so a later call tries again.
    if (crashKitInstall(&info) != 0) {
        char reason[512];
        crashKitLastError(reason, sizeof reason);
        qWarning() << "Crash reporting could not be installed:" << reason;
        return;
    }
    // Before the device library starts a thread, so that each of its threads is handed over.
    talvon_RegisterProcCreateCallback(nullptr, installOnThread, nullptr);
    installed = true;
}

int TALVON_STDCALL CrashReporterGuard::installOnThread(TalvonHandle, int, void*)
{
    // The device handle, thread kind and user data are ignored. Each thread is handed to the kit
    // the same way.
    return crashKitInstallOnThread(0);
}

BOOL CrashReporterGuard::crashCallback(const CrashKitCrashInfo*)
{
    // The crash details are not read, and TRUE is returned for every crash.
    return TRUE;
}

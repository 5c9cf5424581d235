#include "AnalysisMemory.h"
#include "CrashReporterGuard.h"
#include "DravikTalvonFPServer.h"
#include "OrganisationSettings.h"
#include "ProgramVersion.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char** argv)
{
    keepFreedMemoryForReuse();
    QCoreApplication::setApplicationName(QStringLiteral("DravikTalvonFPService"));
    QCoreApplication::setApplicationVersion(programVersionString());
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(organisation::webDomain));
    QCoreApplication::setOrganizationName(QStringLiteral("Talvon"));

    CrashReporterGuard guard;
    guard.installCrashReporter(true);
    if (!guard.isInstalled()) {
        qDebug() << "**** Unable to init process ****";
        return 0;
    }
    DravikTalvonFPServer server(argc, argv);
    return server.runFromCommandLine();
}

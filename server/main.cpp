#include "AnalysisStartUp.h"
#include "CrashReporterGuard.h"
#include "DravikTalvonFPServer.h"
#include "KeepFreedMemory.h"
#include "OrganisationSettings.h"
#include "ProgramVersion.h"
#include "QWsServer.h"
#include "QtServiceBase.h"
#include "TalvonRoot.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThreadPool>

#include <cstdio>

namespace {

// The longest recording the processor takes by default.
constexpr std::size_t longestDefaultRecording = 300000;

} // namespace

int main(int argc, char** argv)
{
    keepFreedMemoryForReuse();
    // The analyses spread their work over the pool: its threads stay, so that a test some time
    // after the last does not pay for starting them again.
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    QCoreApplication::setApplicationName(QStringLiteral("DravikTalvonFPService"));
    QCoreApplication::setApplicationVersion(programVersionString());
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(organisation::webDomain));
    QCoreApplication::setOrganizationName(QStringLiteral("Talvon"));

    // The help makes no folder: crash reporting and the server would.
    if (QtServiceBase::showHelpIfAsked(argc, argv))
        return 0;
    // Run as root, a root that another account could swap is refused before anything is made.
    std::string rootRefusal;
    if (!talvon::checkRootFolder(rootRefusal)) {
        std::fprintf(stderr, "%s\n", rootRefusal.c_str());
        return 1;
    }
    CrashReporterGuard guard;
    guard.installCrashReporter(true);
    if (!guard.isInstalled()) {
        qDebug() << "**** Unable to init process ****";
        return 0;
    }
    // The first test's analysis then costs what the later ones do.
    prepareAnalyses(longestDefaultRecording);
    QtWebsocket::QWsServer::preferPollEventLoop();
    DravikTalvonFPServer server(argc, argv);
    return server.runFromCommandLine();
}

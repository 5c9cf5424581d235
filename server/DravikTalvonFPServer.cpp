#include "DravikTalvonFPServer.h"

#include "ConsoleControl.h"
#include "ProcessApi.h"
#include "SanitizeTestId.h"
#include "ShellFolders.h"

#include <QDir>
#include <QMetaObject>

namespace {

DravikTalvonFPServer* theServer = nullptr;

const char serviceName[] = "DravikTalvonFPService";
const char serviceDescription[] = "Dravik TALVON ForcePlate Service";

constexpr int trimDelayMs = 3000;
constexpr int firstCleanUpDelayMs = 60000;
constexpr int cleanUpIntervalMs = 86400000;
constexpr int portChangeDelayMs = 20;

} // namespace

DravikTalvonFPServer::DravikTalvonFPServer(int argc, char** argv)
    : QObject(nullptr)
    , QtService<QCoreApplication>(argc, argv, QString::fromLatin1(serviceName))
    , settings(QString())
    , timers(std::make_unique<TimerScheduler>())
{
    theServer = this;
    createFolders();
    settings = ServerSettings(configPath);
    settings.load();
    processor.setHost(this);
    processor.initialize(dataDir);
    setDescription(QString::fromLatin1(serviceDescription));
    setOptions(OptionPauseResume | OptionNotInteractive | OptionDelayedAutoStart | OptionAcceptShutdown);
    setStartMode(StartManual);
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
    trimProc();
}

DravikTalvonFPServer::~DravikTalvonFPServer()
{
    stopWebServer();
    closeDevice();
    theServer = nullptr;
    processor.setHost(nullptr);
}

DravikTalvonFPServer* DravikTalvonFPServer::serverInstance()
{
    return theServer;
}

void DravikTalvonFPServer::createFolders()
{
    char appData[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData) != S_OK)
        appData[0] = '\0';
    // A folder that cannot be made or entered leaves the files one level up; that is not reported.
    QDir dir(QString::fromLocal8Bit(appData));
    const QString serviceFolder =
        QStringLiteral("Talvon/") + sanitizeTestId(QString::fromLatin1(serviceDescription));
    dir.mkpath(serviceFolder);
    dir.cd(serviceFolder);
    configPath = QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("Config.ini")));
    dir.mkdir(QStringLiteral("Data"));
    ownDataFolder = dir.cd(QStringLiteral("Data"));
    dataDir = dir.absolutePath();
}

void DravikTalvonFPServer::setTimerScheduler(std::unique_ptr<TimerScheduler> scheduler)
{
    timers = std::move(scheduler);
}

void DravikTalvonFPServer::start()
{
    trimProc();
    openDevice();
    startWebServer();
    timers->singleShot(trimDelayMs, this, [this] { trimProc(); });
    timers->singleShot(firstCleanUpDelayMs, this, [this] { cleanOldFiles(); });
    // An interrupt that came before the event loop ran is honoured now.
    if (quitRequested)
        requestQuit();
}

void DravikTalvonFPServer::stop()
{
    stopWebServer();
    closeDevice();
}

void DravikTalvonFPServer::pause()
{
    stopWebServer();
    closeDevice();
}

void DravikTalvonFPServer::resume()
{
    openDevice();
    startWebServer();
}

void DravikTalvonFPServer::cleanOldFiles()
{
    // Never clean a fallback folder: its files may not be ours.
    if (settings.keepResultsAge > 0 && ownDataFolder)
        processor.cleanOldResultFiles(settings.keepResultsAge);
    timers->singleShot(cleanUpIntervalMs, this, [this] { cleanOldFiles(); });
}

void DravikTalvonFPServer::trimProc()
{
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

BOOL DravikTalvonFPServer::consoleCtrlHandler(DWORD controlType)
{
    DravikTalvonFPServer* server = theServer;
    return server ? server->handleConsoleControl(controlType) : FALSE;
}

BOOL DravikTalvonFPServer::handleConsoleControl(DWORD controlType)
{
    switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        requestQuit();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestQuit();
        return FALSE;
    default:
        return FALSE;
    }
}

void DravikTalvonFPServer::requestQuit()
{
    // A plain quit is dropped while the event loop is not running yet; a queued one waits for it,
    // and start() repeats it when the application object did not exist yet.
    quitRequested = true;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

int DravikTalvonFPServer::autostartStillnessSeconds() const
{
    return settings.autostartStillnessSeconds;
}

float DravikTalvonFPServer::autostartStillnessLevel() const
{
    return settings.autostartStillnessLevel;
}

void DravikTalvonFPServer::getConfigMap(QVariantMap, QVariantMap* reply) const
{
    settings.report(*reply);
}

void DravikTalvonFPServer::applyConfigMap(QVariantMap request)
{
    if (settings.apply(request))
        timers->singleShot(portChangeDelayMs, this, [this] { recycleWebServer(); });
}

void DravikTalvonFPServer::recycleWebServer()
{
    stopWebServer();
    startWebServer();
}

void DravikTalvonFPServer::sendProgressToConnection(quint64, int, float, int, const QString&)
{
    // Delivered to the client connection once the WebSocket server exists.
}

void DravikTalvonFPServer::sendJsonMapToConnection(quint64, const QVariantMap&)
{
    // Delivered to the client connection once the WebSocket server exists.
}

void DravikTalvonFPServer::openDevice()
{
    // The device library is opened here once it is bound.
}

void DravikTalvonFPServer::closeDevice()
{
}

void DravikTalvonFPServer::startWebServer()
{
    // The WebSocket server starts here once the transport exists.
}

void DravikTalvonFPServer::stopWebServer()
{
}

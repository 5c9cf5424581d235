#include "DravikTalvonFPServer.h"

#include "ConsoleControl.h"
#include "ExWsConnection.h"
#include "ExWsServer.h"
#include "JsonText.h"
#include "LogText.h"
#include "ProcessApi.h"
#include "ResourceLimits.h"
#include "SanitizeTestId.h"
#include "ShellFolders.h"
#include "TalvonRoot.h"
#include "TestFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QHostAddress>
#include <QMetaObject>
#include <cstdlib>
#include <unistd.h>

namespace {

DravikTalvonFPServer* theServer = nullptr;

QStringList argumentList(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

const char serviceName[] = "DravikTalvonFPService";
const char serviceDescription[] = "Dravik TALVON ForcePlate Service";

constexpr int trimDelayMs = 3000;
constexpr int firstCleanUpDelayMs = 60000;
constexpr int cleanUpIntervalMs = 86400000;
constexpr int portChangeDelayMs = 20;
// The folders above the service's own, which hold nothing but folders.
constexpr mode_t sharedFolderMode = 0755;
// A console close or shutdown (SIGHUP, SIGTERM) ends the program as an interrupt does; after this
// long the console layer ends it by the signal, should the stop hang.
constexpr int stopLimitMs = 20000;
// Within the stop's time, after the recording's (up to 15 s): the settings' last save, then the
// queries still running.
constexpr int settingsSaveLimitMs = 2000;
constexpr int workersLimitMs = 2000;

// Threads a disk holds cannot be joined: the process ends without them.
[[noreturn]] void endWithoutTheDisk()
{
    qDebug() << "The program ends without the write the disk still holds";
    _exit(EXIT_FAILURE);
}

} // namespace

DravikTalvonFPServer::DravikTalvonFPServer(int argc, char** argv)
    : QObject(nullptr)
    , QtService<QCoreApplication>(argc, argv, QString::fromLatin1(serviceName))
    , lowPort(PrivilegedPort::installedFrom(argumentList(argc, argv)))
    , unfinishedBound(QtWebsocket::QWsServer::DefaultUnfinishedBound)
    , device(processor)
    , timers(std::make_unique<TimerScheduler>())
{
    theServer = this;
    talvon::OwnedFolder dataFolder = createFolders();
    settings.load();
    // Root's install records the port it found, so that a later Config.ini cannot name another.
    setInstalledArguments(PrivilegedPort::installArguments(settings.serverPort));
    if (qEnvironmentVariableIsSet(UnfinishedBoundVariable)) {
        const QString text = qEnvironmentVariable(UnfinishedBoundVariable);
        if (const std::optional<qint64> bound = unfinishedBoundFrom(text))
            unfinishedBound = *bound;
        else
            qDebug() << tr("Ignored %1=%2: not a number of MiB from 1 to %3")
                            .arg(QLatin1String(UnfinishedBoundVariable), text.left(40))
                            .arg(MaxUnfinishedBoundMib);
    }
    processor.setHost(this);
    processor.initialize(std::move(dataFolder));
    setDescription(QString::fromLatin1(serviceDescription));
    setOptions(OptionPauseResume | OptionNotInteractive | OptionDelayedAutoStart | OptionAcceptShutdown);
    setStartMode(StartManual);
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
    talvon::setConsoleCloseGracePeriod(stopLimitMs);
    trimProc();
}

DravikTalvonFPServer::~DravikTalvonFPServer()
{
    // A console run ends here, without the service's stop.
    stop();
    theServer = nullptr;
    // Query and computation workers call this server as their host until they end; one that a
    // disk holds past the stop's time is not waited for.
    if (QThreadPool* pool = QThreadPool::globalInstance(); pool && !pool->waitForDone(workersLimitMs)) {
        qDebug() << "The queries did not end within" << workersLimitMs << "ms";
        endWithoutTheDisk();
    }
    processor.setHost(nullptr);
}

DravikTalvonFPServer* DravikTalvonFPServer::serverInstance()
{
    return theServer;
}

talvon::OwnedFolder DravikTalvonFPServer::createFolders()
{
    char appData[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData) != S_OK)
        appData[0] = '\0';
    // The folders may have been handed to another account: each is opened without following a
    // link and used only when it is this user's, so that nothing it leads to elsewhere changes.
    // A folder that is refused is named when the server starts, and it keeps no settings and no
    // tests; a command-line action beside a service under another account stays quiet.
    const std::string serviceName = sanitizeTestId(QString::fromLatin1(serviceDescription)).toStdString();
    std::string error;
    const talvon::OwnedFolder appDataFolder = appData[0] != '\0'
        ? talvon::OwnedFolder::open(appData, true, 0755, error)
        : talvon::OwnedFolder::openBeneath(QDir::currentPath().toStdString(), std::string(), false, 0755, error);
    // Each is tightened as it is reached: an earlier version or an earlier account may have opened
    // it to others, by its mode or by an ACL.
    const auto tightened = [&error](talvon::OwnedFolder folder, mode_t mode) {
        return folder.isOpen() && talvon::tightenFolder(folder, mode, error) ? std::move(folder) : talvon::OwnedFolder();
    };
    talvon::OwnedFolder service;
    // The working folder, in place of an application-data folder that cannot be had, is left as it is.
    if (appDataFolder.isOpen() && (appData[0] == '\0' || talvon::tightenFolder(appDataFolder, sharedFolderMode, error))) {
        const talvon::OwnedFolder talvonFolder
            = tightened(appDataFolder.subfolder("Talvon", true, sharedFolderMode, error), sharedFolderMode);
        if (talvonFolder.isOpen())
            service = tightened(talvonFolder.subfolder(serviceName, true, dataFolderMode, error), dataFolderMode);
    }
    talvon::OwnedFolder data;
    if (service.isOpen()) {
        data = tightened(service.subfolder("Data", true, dataFolderMode, error), dataFolderMode);
        configPath = QString::fromLocal8Bit(service.pathOf("Config.ini").c_str());
        settings = ServerSettings(std::make_shared<const talvon::OwnedFolder>(std::move(service)));
    }
    ownDataFolder = data.isOpen();
    if (ownDataFolder)
        dataDir = QString::fromLocal8Bit(data.path().c_str());
    else
        folderRefusal = tr("Folder not used: %1").arg(escapedForLog(error));
    return data;
}

void DravikTalvonFPServer::tightenRootFolders()
{
    // The device library's files (its settings and recordings), the temporary files and the crash
    // reports: closed again at each start, as the service's own folders are.
    std::string error;
    for (const char* name : {"c", "CrashReports"}) {
        const talvon::OwnedFolder folder = talvon::openRootSubfolder(name, dataFolderMode, error);
        if (!folder.isOpen() || !talvon::tightenFolder(folder, dataFolderMode, error))
            qDebug().noquote() << tr("Folder not tightened: %1").arg(escapedForLog(error));
    }
    // $TMPDIR, when set, is whoever set it's; the root's "Temp" is closed as it is opened.
    if (qEnvironmentVariableIsEmpty("TMPDIR") && !talvon::openPrivateRootSubfolder("Temp", error).isOpen())
        qDebug().noquote() << tr("Folder not tightened: %1").arg(escapedForLog(error));
}

void DravikTalvonFPServer::setTimerScheduler(std::unique_ptr<TimerScheduler> scheduler)
{
    timers = std::move(scheduler);
}

void DravikTalvonFPServer::start()
{
    qDebug() << tr("Descriptor limit: %1").arg(raiseDescriptorLimit());
    trimProc();
    tightenRootFolders();
    if (!folderRefusal.isEmpty())
        qDebug().noquote() << folderRefusal;
    else if (!QFileInfo(dataDir).isWritable())
        qDebug() << tr("The data folder %1 cannot be written: no test can be stored until this user may write there")
                        .arg(dataDir);
    processor.recoverInterruptedRecordings();
    device.openDevice();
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
    // No client is left to end it and the plates stop: the next start stores what was recorded.
    // A disk that holds a write past the stop's time is not waited for: the records written stay,
    // and the writer's thread, which cannot be joined, ends with the process.
    const bool recordingKept = processor.keepRecordingForRecovery();
    // The last CONFIG is on the disk before the service reports that it has stopped.
    const bool settingsSaved = settings.waitUntilSaved(settingsSaveLimitMs);
    if (!settingsSaved)
        qDebug() << "The last settings change is not on the disk: the disk did not take it within"
                 << settingsSaveLimitMs << "ms";
    if (!recordingKept || !settingsSaved)
        endWithoutTheDisk();
    device.closeDevice();
}

void DravikTalvonFPServer::pause()
{
    stopWebServer();
    finishOrphanedTest();
    device.closeDevice();
}

void DravikTalvonFPServer::finishOrphanedTest()
{
    // Its owner has been dropped and could never END it, which would block every later BEGIN;
    // it is stored as an END would store it, so that any client finds its results.
    processor.finishRunningTest(device.latestSample());
}

void DravikTalvonFPServer::resume()
{
    device.openDevice();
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
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(this, &DravikTalvonFPServer::closeAndQuit, Qt::QueuedConnection);
}

void DravikTalvonFPServer::closeAndQuit()
{
    // While the event loop runs, so that the clients' close frames go out; once it has ended,
    // the destructor's stop would find no timers for the closing handshakes.
    stopWebServer();
    QCoreApplication::quit();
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
    reply->insert(QStringLiteral("AutoZero"), device.autozeroState());
    settings.report(*reply);
}

void DravikTalvonFPServer::applyConfigMap(QVariantMap request)
{
    if (request.value(QStringLiteral("ZeroNow")).toBool())
        device.zeroNow();
    if (request.contains(QStringLiteral("AutoZero")))
        device.enableAutozero(request.value(QStringLiteral("AutoZero")).toBool());
    if (settings.apply(request))
        timers->singleShot(portChangeDelayMs, this, [this] { recycleWebServer(); });
}

void DravikTalvonFPServer::recycleWebServer()
{
    const int oldPort = webServer && webServer->serverPort() != 0 ? webServer->serverPort() : 0;
    if (oldPort == 0) {
        stopWebServer();
        finishOrphanedTest();
        startWebServer();
        return;
    }
    // Clients must still reach the server when the new port cannot be had: open it before the
    // old one closes, and stay on the old one (and keep it in Config.ini) when that fails.
    bool listening = false;
    ExWsServer* replacement = nullptr;
    const QString refused = lowPort.refusal(settings.serverPort);
    if (refused.isEmpty())
        replacement = newWebServer(settings.serverPort, listening);
    else
        qDebug() << tr("Not listening on port %1: %2").arg(settings.serverPort).arg(refused);
    if (!listening) {
        qDebug() << tr("Staying on port %1").arg(oldPort);
        delete replacement;
        settings.serverPort = oldPort;
        settings.save();
        return;
    }
    stopWebServer();
    webServer = replacement;
    finishOrphanedTest();
}

ExWsServer* DravikTalvonFPServer::newWebServer(int port, bool& listening)
{
    auto* server = new ExWsServer(this, QtWebsocket::QWsServer::TransportTcp, *this);
    server->setUnfinishedBound(unfinishedBound);
    connect(server, &QtWebsocket::QWsServer::descriptorLimitReached, this,
        [] { qDebug() << tr("Descriptor limit reached: new connections are closed until descriptors are free"); });
    const bool privileged = lowPort.beginBinding(port);
    listening = server->listen(QHostAddress::Any, static_cast<quint16>(port));
    if (privileged)
        lowPort.endBinding();
    if (listening) {
        // The port the socket holds, so that a console or a script shows where clients connect.
        qDebug() << tr("Server is listening on port %1").arg(server->serverPort());
        qDebug() << tr("WebSocket: ws://localhost:%1/").arg(server->serverPort());
    } else {
        qDebug() << tr("Error: Can't launch server");
        qDebug() << tr("QWsServer error : port %1: %2").arg(port).arg(server->errorText());
    }
    connect(server, &QtWebsocket::QWsServer::newConnection, this, &DravikTalvonFPServer::processNewConnection,
        Qt::UniqueConnection);
    return server;
}

void DravikTalvonFPServer::startWebServer()
{
    if (webServer)
        return;
    const QString refused = lowPort.refusal(settings.serverPort);
    if (!refused.isEmpty()) {
        qDebug() << tr("Not listening on port %1: %2; listening on port %3").arg(settings.serverPort).arg(refused).arg(lowPort.installed());
        settings.serverPort = lowPort.installed();
    }
    bool listening = false;
    webServer = newWebServer(settings.serverPort, listening);
}

void DravikTalvonFPServer::stopWebServer()
{
    if (webServer) {
        disconnect(webServer, nullptr, this, nullptr);
        webServer->close();
        webServer->deleteLater();
        webServer = nullptr;
    }
    QHash<quint64, ExWsConnection*> dropped;
    {
        QMutexLocker lock(&connectionsMutex);
        dropped.swap(connections);
    }
    // Without a disconnect report: the caller decides what becomes of a test they run.
    for (ExWsConnection* connection : std::as_const(dropped)) {
        processor.dropQueriesOf(connection->connectionId());
        connection->shutdown();
        connection->deleteLater();
    }
}

void DravikTalvonFPServer::processNewConnection()
{
    if (!webServer)
        return;
    auto* connection = qobject_cast<ExWsConnection*>(webServer->takePendingSocket());
    if (!connection)
        return;
    {
        QMutexLocker lock(&connectionsMutex);
        connections.insert(connection->connectionId(), connection);
    }
    // The connection is bound here: sender() would search every connection to this object.
    connect(connection, &QAbstractSocket::disconnected, this, [this, connection] { socketDisconnected(connection); });
    qDebug() << tr("Client connected");
}

void DravikTalvonFPServer::socketDisconnected(ExWsConnection* connection)
{
    if (processor.abortTest(connection->connectionId()))
        qDebug() << tr("Test aborted: its client disconnected");
    processor.dropQueriesOf(connection->connectionId());
    {
        QMutexLocker lock(&connectionsMutex);
        connections.remove(connection->connectionId());
    }
    connection->deleteLater();
    qDebug() << tr("Client disconnected");
}

ExWsConnection* DravikTalvonFPServer::connectionWithId(quint64 connectionId) const
{
    return connections.value(connectionId);
}

bool DravikTalvonFPServer::startTest(
    quint64 connectionId, const QString& testId, const QVariantMap& request, QVariantMap& reply)
{
    return processor.startTest(connectionId, testId, request, reply);
}

bool DravikTalvonFPServer::endTest(quint64 connectionId)
{
    return processor.endTest(connectionId);
}

bool DravikTalvonFPServer::abortTest(quint64 connectionId)
{
    return processor.abortTest(connectionId);
}

void DravikTalvonFPServer::testStatus(TestState* state, TestType* type, int* samples)
{
    processor.getStatus(state, type, samples);
}

bool DravikTalvonFPServer::getTestResults(quint64 connectionId, const QString& testId, quint64 receivedMs,
    bool includeForceData, bool forceChannelsOnly, int downsample)
{
    return processor.getTestResults(connectionId, testId, receivedMs, includeForceData, forceChannelsOnly, downsample);
}

bool DravikTalvonFPServer::getTestResultsList(quint64 connectionId, const QString& requestId, quint64 receivedMs)
{
    return processor.getTestResultsList(connectionId, requestId, receivedMs);
}

PlateSample DravikTalvonFPServer::latestSample() const
{
    return device.latestSample();
}

void DravikTalvonFPServer::sendProgressToConnection(quint64 connectionId, TestState state, float value, TestType jumpType,
    const QString& testId, const QString& reason)
{
    // Only an event is posted under the lock; a connection deleted before it runs never sees it.
    QMutexLocker lock(&connectionsMutex);
    if (ExWsConnection* connection = connectionWithId(connectionId)) {
        QMetaObject::invokeMethod(
            connection, [=] { connection->sendProgressUpdate(state, value, jumpType, testId, reason); },
            Qt::QueuedConnection);
    }
}

void DravikTalvonFPServer::sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream)
{
    QMutexLocker lock(&connectionsMutex);
    if (ExWsConnection* connection = connectionWithId(connectionId)) {
        QMetaObject::invokeMethod(
            connection, [connection, stream] { connection->sendResultsStream(stream); }, Qt::QueuedConnection);
    }
}

void DravikTalvonFPServer::sendJsonMapToConnection(quint64 connectionId, const QVariantMap& message)
{
    // Written here, on the worker's thread: a RESULTS message with force data can take seconds
    // to write, which the main thread must not spend. The connection adds its "PacketNum".
    const JsonObjectParts parts = writeJsonObjectAround(message, QStringLiteral("PacketNum"));
    QMutexLocker lock(&connectionsMutex);
    if (ExWsConnection* connection = connectionWithId(connectionId)) {
        if (parts.ok)
            QMetaObject::invokeMethod(connection, "sendJsonParts", Qt::QueuedConnection,
                Q_ARG(QByteArray, parts.before), Q_ARG(QByteArray, parts.after));
        else
            QMetaObject::invokeMethod(connection, "sendJsonMap", Qt::QueuedConnection, Q_ARG(QVariantMap, message));
    }
}



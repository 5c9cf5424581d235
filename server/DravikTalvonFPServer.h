#pragma once

#include "ConnectionHost.h"
#include "DataCollectionProcessor.h"
#include "DeviceBinding.h"
#include "PrivilegedPort.h"
#include "ProcessorHost.h"
#include "ServerSettings.h"
#include "QtService.h"
#include "TimerScheduler.h"
#include "Win32Types.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class ExWsConnection;
class ExWsServer;

// The service application: folders, settings, device binding, WebSocket server and the test
// processor. One object per process: its connections reach it as their ConnectionHost, and only
// the console's control handler through serverInstance.
class DravikTalvonFPServer : public QObject,
                             public QtService<QCoreApplication>,
                             public ProcessorHost,
                             public ConnectionHost
{
    Q_OBJECT
public:
    DravikTalvonFPServer(int argc, char** argv);
    ~DravikTalvonFPServer() override;

    static DravikTalvonFPServer* serverInstance();

    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;

    BOOL handleConsoleControl(DWORD controlType);
    // Registered with the console; runs on the console's control thread.
    static BOOL consoleCtrlHandler(DWORD controlType);

    int autostartStillnessSeconds() const override;
    float autostartStillnessLevel() const override;
    void sendProgressToConnection(quint64 connectionId, TestState state, float value, TestType jumpType, const QString& testId,
        const QString& reason) override;
    void sendJsonMapToConnection(quint64 connectionId, const QVariantMap& message) override;
    void sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream) override;

    bool startTest(quint64 connectionId, const QString& testId, const QVariantMap& request, QVariantMap& reply) override;
    bool endTest(quint64 connectionId) override;
    bool abortTest(quint64 connectionId) override;
    void testStatus(TestState* state, TestType* type, int* samples) override;
    bool getTestResults(quint64 connectionId, const QString& testId, quint64 receivedMs, bool includeForceData,
        bool forceChannelsOnly, int downsample) override;
    bool getTestResultsList(quint64 connectionId, const QString& requestId, quint64 receivedMs) override;
    void getConfigMap(QVariantMap request, QVariantMap* reply) const override;
    void applyConfigMap(QVariantMap request) override;
    // A copy of the current sample, taken under the sample lock.
    PlateSample latestSample() const override;

    DataCollectionProcessor& dataProcessor() { return processor; }

    QString dataFolder() const { return dataDir; }
    QString configFilePath() const { return configPath; }

    // Tests replace the timers to fire them without waiting.
    void setTimerScheduler(std::unique_ptr<TimerScheduler> scheduler);

public slots:
    void processNewConnection();
    void socketDisconnected(ExWsConnection* connection);
    void recycleWebServer();
    void cleanOldFiles();
    void trimProc();

private:
    // Opens the service folder for the settings and gives the data folder; none that is refused.
    talvon::OwnedFolder createFolders();
    // Closes the folders under the root that the server owns besides its service folder.
    void tightenRootFolders();
    void startWebServer();
    // Drops every client without ending the test one of them runs.
    void stopWebServer();
    // Ends and stores the test of a client that stopWebServer dropped.
    void finishOrphanedTest();
    // A new WebSocket server and whether it listens on the port.
    ExWsServer* newWebServer(int port, bool& listening);
    // The listed connection with this ID, or null; the caller holds connectionsMutex.
    ExWsConnection* connectionWithId(quint64 connectionId) const;
    // Ends the event loop, also when it is not running yet.
    void requestQuit();
    // Drops the clients, telling them the server goes away, then ends the event loop.
    void closeAndQuit();

    QString dataDir;
    QString configPath;
    // False when "Data" could not be made or was refused: the server then keeps no tests.
    bool ownDataFolder = false;
    // Why a folder was not used; reported at the start.
    QString folderRefusal;
    ServerSettings settings;
    PrivilegedPort lowPort;
    // What the transport's clients may hold of unfinished messages, all together.
    qint64 unfinishedBound;
    ExWsServer* webServer = nullptr;
    // By ID: thousands of clients coming and going each cost O(1).
    QHash<quint64, ExWsConnection*> connections;
    QMutex connectionsMutex;
    DataCollectionProcessor processor;
    DeviceBinding device;
    std::unique_ptr<TimerScheduler> timers;
    std::atomic<bool> quitRequested {false};
};

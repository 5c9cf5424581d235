#pragma once

#include "MonotonicClock.h"
#include "PlateSample.h"
#include "RecordingWriter.h"
#include "ResultsStore.h"
#include "Stopwatch.h"
#include "TestFiles.h"
#include "TestTypes.h"
#include "TimerScheduler.h"

#include <QHash>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <memory>

class computeResultsInterface;
class ProcessorHost;

// Runs one test at a time for the connection that began it: the stillness wait, the recording to
// the test's data file, the stop rules and the result computation on a worker thread. Each change
// of state is reported to the owner. The stored tests are its results store's.
class DataCollectionProcessor : public QObject
{
    Q_OBJECT
public:
    DataCollectionProcessor();
    ~DataCollectionProcessor() override;

    // The host receives progress and results and provides the stillness settings; the clock and
    // the timers default to real ones. The analyses that time their own rules get the clock set
    // before initialize. A host that leaves waits for the global thread pool first: workers call
    // it outside the processor's lock.
    void setHost(ProcessorHost* host);
    void setClock(std::shared_ptr<const MonotonicClock> clock);
    void setTimerScheduler(std::shared_ptr<TimerScheduler> scheduler);

    // Creates the analyses; the test files live in the data folder.
    void initialize(talvon::OwnedFolder dataFolder);
    // Completes or removes the recordings a killed run left. Only the run that does the work may
    // call it: a command-line run (-t, -v ...) beside a running service would cut its test off.
    void recoverInterruptedRecordings() { store.recoverInterruptedTests(); }
    void registerAnalysis(computeResultsInterface* analysis);

    void setChannelNames(QStringList names);
    void getStatus(TestState* state, TestType* type, int* samples);

    bool startTest(quint64 connectionId, QString id, const QVariantMap& request, QVariantMap& reply);
    // Called for every sample of the plate, on the device library's data thread.
    void addSample(const PlateSample& sample, const QVector<float>& values);
    bool endTest(quint64 connectionId);
    bool abortTest(quint64 connectionId);
    // Ends the running test as END does and completes it at once, lastSample completing it: its
    // owner can no longer reach the server, and no sample may come. False when no test records.
    bool finishRunningTest(const PlateSample& lastSample);
    // The device library lost, faulted or restarted the plates (deviceStatus says which): a
    // recording with a gap is no test, so it completes as failed with the records up to here.
    void platesLost(int deviceStatus, const PlateSample& lastSample);
    // The program ends: the recording is written out and left for the next start's recovery,
    // which stores it as an interrupted test. Nothing is recorded after it. The disk is waited
    // for a bounded time, then the writes it has not taken are dropped (the records written stay);
    // false when a write was still under way after that, so that the writer cannot be waited for.
    bool keepRecordingForRecovery();

    // The stored tests, as the results store gives them.
    QVariantMap readInfoFile(const QString& id) const { return store.readInfoFile(id); }
    QVector<QVector<float>> loadTestData(const QString& id, QStringList& names) const
    {
        return store.loadTestData(id, names);
    }
    bool getTestResults(quint64 connectionId, const QString& id, quint64 receivedMs, bool includeForceData,
        bool forceChannelsOnly, int downsample)
    {
        return store.getTestResults(connectionId, id, receivedMs, includeForceData, forceChannelsOnly, downsample);
    }
    bool getTestResultsList(quint64 connectionId, const QString& id, quint64 receivedMs)
    {
        return store.getTestResultsList(connectionId, id, receivedMs);
    }
    void dropQueriesOf(quint64 connectionId) { store.dropQueriesOf(connectionId); }
    void cleanOldResultFiles(int keepDays) { store.cleanOldResultFiles(keepDays); }

private slots:
    void startComputeResults(quint64 serial);
    void computingFinished(quint64 serial, const QVariantMap& results);
    void resetToNotRunning(quint64 serial);

private:
    void beginCollection();
    void checkStillness(const PlateSample& sample);
    void notifyTestState(TestState state, float value, const QString& reason = QString());
    bool writeStartInfo(QVariantMap record, QString& error);
    void failRecording(const QString& reason);
    // Has the writer close the data file, reports the end of the recording and queues the
    // computation; the sample's force gives the subject's weight.
    void completeRecording(const PlateSample& sample);
    void completeTestInfo(const PlateSample& sample);
    void computeWorker(quint64 serial, computeResultsInterface* analysis, QVariantMap info, QString failure);
    // Stores the computed test in place of an earlier one of its ID; false when it was aborted.
    bool storeComputedTest(quint64 serial, const TestFilePaths& paths, QVariantMap& info);
    ProcessorHost* currentHost() const;
    void scheduleReset();
    bool isOwnedAndUnfinished(quint64 connectionId) const;

    ResultsStore store;
    QHash<int, computeResultsInterface*> analyses;
    mutable QRecursiveMutex mutex;
    QStringList channels;
    struct StillReference {
        float FZ = 0.0f;
        float COPx = 0.0f;
        float COPy = 0.0f;
    } stillReference;
    std::shared_ptr<const MonotonicClock> clock;
    Stopwatch phaseTimer;
    int tenthsRemaining = 0;
    int stillWaitMs = 0;
    float stillLevel = 0.0f;
    quint64 ownerConnectionId = 0;
    TestState testState = TestNotRunning;
    TestType jumpType = InvalidTestType;
    QString testId;
    // The files the test will replace; it records under recordingPathsOf them.
    TestFilePaths storedPaths;
    // What the information file will hold: the start record, then the completion's keys.
    QVariantMap testInfo;
    // Why the recording could not be kept whole; empty while it can.
    QString recordingFailure;
    int samplesCollected = 0;
    int maxSamples = 300000;
    int maxMsOffPlate = 0;
    computeResultsInterface* currentAnalysis = nullptr;

    // Each test has its own serial, so that a late reset, abort or computation touches only the
    // test it belongs to.
    quint64 testSerial = 0;
    bool testFinished = true;
    bool computationRunning = false;

    ProcessorHost* host = nullptr;
    std::shared_ptr<TimerScheduler> timers;
    // Last: its tasks use the fields above until it has waited for them.
    RecordingWriter writer;
};

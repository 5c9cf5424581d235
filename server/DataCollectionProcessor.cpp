#include "DataCollectionProcessor.h"

#include "ClientInteger.h"
#include "ComputedTestInfo.h"
#include "ProcessorHost.h"
#include "SanitizeTestId.h"
#include "StandardGravity.h"
#include "TestTypes.h"
#include "computeCountermovementResults.h"
#include "computeRawResults.h"
#include "computeResultsInterface.h"
#include "computeSingleLegLandingResults.h"
#include "computeSwayResults.h"

#include <QDateTime>
#include <QDebug>
#include <QThreadPool>
#include <QMutexLocker>
#include <cmath>

namespace {

// The plate counts as loaded from this vertical force on; a force that is no number counts as
// off the plate and never as still.
constexpr float loadedForce = 133.45f;
constexpr int resetDelayMs = 30;
constexpr int progressEverySamples = 50;
constexpr int defaultMaxSamples = 300000;
// How long the end of the program waits for the writes queued for the disk, and then for the one
// under way: together well within the time a service manager gives a stop.
constexpr int queuedWritesLimitMs = 10000;
constexpr int lastWriteLimitMs = 5000;

bool isLoaded(float fz)
{
    return fz >= loadedForce;
}

// A stop-rule limit of the request: absent gives the default and a value that holds no number 0,
// as Qt converts them; a number outside the int range is refused instead of being narrowed.
bool readLimit(const QVariantMap& request, const QString& key, int absent, int& limit)
{
    limit = absent;
    if (!request.contains(key))
        return true;
    const QVariant value = request.value(key);
    if (value.typeId() == QMetaType::Bool) {
        limit = value.toInt();
        return true;
    }
    if (const std::optional<int> number = clientInteger(value)) {
        limit = *number;
        return true;
    }
    bool isNumber = false;
    value.toDouble(&isNumber);
    limit = 0;
    return !isNumber;
}

} // namespace

DataCollectionProcessor::DataCollectionProcessor()
    : clock(std::make_shared<MonotonicClock>())
    , phaseTimer(*clock)
    , timers(std::make_shared<TimerScheduler>())
{
}

DataCollectionProcessor::~DataCollectionProcessor()
{
    // Computations and queries still running use the analyses and this object. Without an
    // application object the pool is gone, after the application waited for its tasks.
    writer.waitForIdle(-1);
    if (QThreadPool* pool = QThreadPool::globalInstance())
        pool->waitForDone();
    currentAnalysis = nullptr;
    qDeleteAll(analyses);
    analyses.clear();
}

void DataCollectionProcessor::setHost(ProcessorHost* processorHost)
{
    QMutexLocker lock(&mutex);
    host = processorHost;
    store.setReceiver(processorHost);
}

void DataCollectionProcessor::setClock(std::shared_ptr<const MonotonicClock> newClock)
{
    QMutexLocker lock(&mutex);
    clock = std::move(newClock);
    phaseTimer = Stopwatch(*clock);
}

void DataCollectionProcessor::setTimerScheduler(std::shared_ptr<TimerScheduler> scheduler)
{
    timers = std::move(scheduler);
}

void DataCollectionProcessor::initialize(talvon::OwnedFolder dataFolder)
{
    store.setDataFolder(std::move(dataFolder));
    registerAnalysis(new computeRawResults);
    registerAnalysis(new computeSwayResults);
    registerAnalysis(new computeSingleLegLandingResults(clock));
    registerAnalysis(new computeCountermovementResults);
}

void DataCollectionProcessor::registerAnalysis(computeResultsInterface* analysis)
{
    if (!analysis)
        return;
    const int type = analysis->testType();
    delete analyses.value(type);
    analyses.insert(type, analysis);
}

void DataCollectionProcessor::setChannelNames(QStringList names)
{
    QMutexLocker lock(&mutex);
    channels = std::move(names);
}

void DataCollectionProcessor::getStatus(TestState* state, TestType* type, int* samples)
{
    QMutexLocker lock(&mutex);
    *state = testState;
    *type = jumpType;
    *samples = samplesCollected;
}

bool DataCollectionProcessor::startTest(quint64 connectionId, QString id, const QVariantMap& request, QVariantMap& reply)
{
    QMutexLocker lock(&mutex);
    // A computation of an aborted test may still use its analysis, and its files their names:
    // wait for them too.
    if (ownerConnectionId != 0 || testState != TestNotRunning || computationRunning || !writer.isIdle()) {
        reply.insert(QStringLiteral("Reason"), QStringLiteral("Test already running"));
        return false;
    }
    const QString typeText = request.value(QStringLiteral("JumpType")).toString().toUpper();
    const TestType type = testTypeFromName(typeText);
    if (type == InvalidTestType || !analyses.contains(type)) {
        reply.insert(QStringLiteral("Reason"), QStringLiteral("Invalid test"));
        return false;
    }
    id = sanitizeTestId(id);
    const QString idProblem = testIdProblem(id);
    if (!idProblem.isEmpty()) {
        reply.insert(QStringLiteral("Reason"), idProblem);
        return false;
    }
    int requestedMaxSamples = 0;
    int requestedMaxMsOffPlate = 0;
    for (const auto& [key, absent, limit] : {std::tuple(QStringLiteral("MaxSamples"), defaultMaxSamples, &requestedMaxSamples),
             std::tuple(QStringLiteral("MaxMSOffPlate"), 0, &requestedMaxMsOffPlate)}) {
        if (!readLimit(request, key, absent, *limit)) {
            reply.insert(QStringLiteral("Reason"), QStringLiteral("%1 out of range").arg(key));
            return false;
        }
    }
    reply.insert(QStringLiteral("JumpType"), typeText);

    ownerConnectionId = connectionId;
    jumpType = type;
    testId = id;
    ++testSerial;
    testFinished = false;
    maxSamples = requestedMaxSamples;
    maxMsOffPlate = requestedMaxMsOffPlate;
    QVariantMap parameters {{QStringLiteral("MaxSamples"), maxSamples}, {QStringLiteral("MaxMSOffPlate"), maxMsOffPlate}};
    reply.insert(QStringLiteral("Input"), parameters);

    const auto refuse = [&](const QString& reason) {
        reply.insert(QStringLiteral("Reason"), reason);
        currentAnalysis = nullptr;
        ownerConnectionId = 0;
        testFinished = true;
        return false;
    };
    currentAnalysis = analyses.value(type);
    QString reason;
    if (!currentAnalysis->setParameters(request, parameters, reason))
        return refuse(reason);
    reply.insert(QStringLiteral("Input"), parameters);
    // Only the request's values that the test uses (its parameters) are stored with it: anything
    // else would cost its size again in every write of the file and in every RESULTS.
    QVariantMap record;
    for (auto parameter = parameters.cbegin(); parameter != parameters.cend(); ++parameter) {
        const auto value = request.constFind(parameter.key());
        if (value != request.cend() && value->userType() != QMetaType::QVariantList
            && value->userType() != QMetaType::QVariantMap)
            record.insert(value.key(), *value);
    }
    record.insert(QStringLiteral("Input"), parameters);
    QString error;
    if (!writeStartInfo(record, error))
        return refuse(QStringLiteral("The test's information file could not be written: %1").arg(error));
    // Only now, so that a refused BEGIN shows its reason alone.
    qDebug() << "Starting" << typeText << "data collection";
    beginCollection();
    return true;
}

void DataCollectionProcessor::beginCollection()
{
    samplesCollected = 0;
    stillReference = StillReference();
    phaseTimer.invalidate();
    stillWaitMs = host ? host->autostartStillnessSeconds() * 1000 : 0;
    stillLevel = host ? host->autostartStillnessLevel() : 0.0f;
    if (currentAnalysis->collectionFlags().skipStillnessWait) {
        stillWaitMs = 0;
        stillLevel = 0.0f;
    }
    tenthsRemaining = stillWaitMs / 100;
    if (stillWaitMs > 0 && stillLevel > 0.01f) {
        testState = TestWaitingForStill;
        notifyTestState(TestWaitingForStill, static_cast<float>(tenthsRemaining / 10.0));
    } else {
        testState = TestProtocolStart;
        notifyTestState(TestProtocolStart, 0.0f);
    }
}

void DataCollectionProcessor::checkStillness(const PlateSample& sample)
{
    if (phaseTimer.isNull())
        phaseTimer.start();
    const float forceTolerance = static_cast<float>(stillLevel * 38.921 + 5.56);
    const float copTolerance = static_cast<float>(stillLevel * 0.15 + 0.01);
    const bool still = isLoaded(sample.FZ) && stillReference.FZ > 0.0f
        && std::fabs(sample.FZ - stillReference.FZ) <= forceTolerance
        && std::fabs(sample.COPx - stillReference.COPx) <= copTolerance
        && std::fabs(sample.COPy - stillReference.COPy) <= copTolerance;
    if (still) {
        const qint64 elapsed = phaseTimer.elapsedMs();
        if (elapsed >= stillWaitMs) {
            notifyTestState(TestWaitingForStill, 0.0f);
            testState = TestProtocolStart;
            samplesCollected = 0;
            notifyTestState(TestProtocolStart, 0.0f);
            phaseTimer.invalidate();
            return;
        }
        const int remainingTenths = static_cast<int>((stillWaitMs - elapsed) / 100);
        if (remainingTenths != tenthsRemaining) {
            tenthsRemaining = remainingTenths;
            notifyTestState(TestWaitingForStill, static_cast<float>(remainingTenths / 10.0));
        }
        return;
    }
    stillReference = {sample.FZ, sample.COPx, sample.COPy};
    phaseTimer.invalidate();
    if (tenthsRemaining != stillWaitMs / 100) {
        tenthsRemaining = stillWaitMs / 100;
        notifyTestState(TestWaitingForStill, static_cast<float>(stillWaitMs / 100 / 10.0));
    }
}

void DataCollectionProcessor::addSample(const PlateSample& sample, const QVector<float>& values)
{
    QMutexLocker lock(&mutex);
    if (testState <= TestNotRunning)
        return;
    if (testState == TestWaitingForStill)
        checkStillness(sample);
    if (testState == TestProtocolStart) {
        testState = TestProtocolInProgress;
        samplesCollected = 0;
        notifyTestState(TestProtocolStart, 0.0f);
        writer.open(progressEverySamples, static_cast<int>(values.size()));
    }
    if (testState == TestProtocolInProgress && writer.hasFailed()) {
        int recordsOnDisk = 0;
        const QString reason = writer.failure(&recordsOnDisk);
        samplesCollected = recordsOnDisk;
        failRecording(reason);
    }
    QString failure;
    if (testState == TestProtocolInProgress && !writer.add(values, failure))
        failRecording(failure);
    if (testState == TestProtocolInProgress) {
        ++samplesCollected;
        // The records are handed over in blocks, one per report: a write call per sample would
        // cost much more.
        if (samplesCollected % progressEverySamples == 0) {
            writer.flush();
            notifyTestState(TestProtocolInProgress, static_cast<float>(samplesCollected));
        }
        if (testState == TestProtocolInProgress && currentAnalysis && !currentAnalysis->checkLiveSample(sample))
            testState = TestProtocolComplete;
        if (testState == TestProtocolInProgress) {
            if (maxSamples > 0 && samplesCollected >= maxSamples) {
                testState = TestProtocolComplete;
            } else if (maxMsOffPlate > 0 && currentAnalysis && !currentAnalysis->collectionFlags().handlesOffPlate) {
                if (isLoaded(sample.FZ)) {
                    phaseTimer.invalidate();
                } else {
                    if (phaseTimer.isNull())
                        phaseTimer.start();
                    const qint64 offPlateMs = phaseTimer.elapsedMs();
                    qDebug() << "Off plate for" << offPlateMs;
                    if (offPlateMs >= maxMsOffPlate)
                        testState = TestProtocolComplete;
                }
            }
        }
    }
    if (testState == TestProtocolComplete)
        completeRecording(sample);
}

void DataCollectionProcessor::completeRecording(const PlateSample& sample)
{
    writer.finish();
    notifyTestState(TestProtocolComplete, static_cast<float>(samplesCollected), recordingFailure);
    testState = TestComputingStart;
    notifyTestState(TestComputingStart, static_cast<float>(samplesCollected));
    completeTestInfo(sample);
    const quint64 serial = testSerial;
    QMetaObject::invokeMethod(this, [this, serial] { startComputeResults(serial); }, Qt::QueuedConnection);
}

void DataCollectionProcessor::failRecording(const QString& reason)
{
    qDebug() << "Recording of" << testId << "stopped:" << reason;
    recordingFailure = reason;
    testState = TestProtocolComplete;
}

bool DataCollectionProcessor::endTest(quint64 connectionId)
{
    QMutexLocker lock(&mutex);
    const bool recording = testState == TestWaitingForStill || testState == TestProtocolStart
        || testState == TestProtocolInProgress;
    if (connectionId == 0 || connectionId != ownerConnectionId || !recording)
        return false;
    testState = TestProtocolComplete;
    notifyTestState(TestProtocolComplete, static_cast<float>(samplesCollected));
    return true;
}

bool DataCollectionProcessor::finishRunningTest(const PlateSample& lastSample)
{
    QMutexLocker lock(&mutex);
    endTest(ownerConnectionId);
    if (testState != TestProtocolComplete)
        return false;
    qDebug() << "Recording of" << testId << "ended without its client";
    completeRecording(lastSample);
    return true;
}

void DataCollectionProcessor::platesLost(int deviceStatus, const PlateSample& lastSample)
{
    QMutexLocker lock(&mutex);
    // Before the first record a gap harms nothing: the test records once the plates are back.
    if (testState == TestProtocolInProgress)
        failRecording(QStringLiteral("The plates were lost during the recording (device status %1)").arg(deviceStatus));
    // Also a recording that END has ended: its completing sample may never come.
    if (testState == TestProtocolComplete)
        completeRecording(lastSample);
}

bool DataCollectionProcessor::keepRecordingForRecovery()
{
    QString kept;
    {
        QMutexLocker lock(&mutex);
        const bool recording = testState >= TestWaitingForStill && testState <= TestProtocolComplete;
        if (recording && !testFinished) {
            writer.finish();
            // Nothing may take it back now: no sample, END or ABORT.
            testState = TestNotRunning;
            currentAnalysis = nullptr;
            testFinished = true;
            kept = testId;
        }
    }
    // The program ends: what the disk takes within the time goes to it first.
    const bool allWritten = writer.waitForIdle(queuedWritesLimitMs);
    if (!allWritten) {
        writer.dropQueuedWrites();
        qDebug() << "The stop cut the writes that the disk had not taken within" << queuedWritesLimitMs
                 << "ms:" << writer.queuedBytes() << "bytes of records of" << testId << "dropped";
    }
    const bool idle = allWritten || writer.waitForIdle(lastWriteLimitMs);
    if (!kept.isEmpty())
        qDebug() << "The recording of" << kept << "is kept for the next start to store"
                 << (allWritten ? "whole" : "with the records written before the stop");
    if (!idle)
        qDebug() << "The disk did not finish a write within" << lastWriteLimitMs << "ms";
    return idle;
}

bool DataCollectionProcessor::isOwnedAndUnfinished(quint64 connectionId) const
{
    return connectionId != 0 && connectionId == ownerConnectionId && !testFinished;
}

bool DataCollectionProcessor::abortTest(quint64 connectionId)
{
    QMutexLocker lock(&mutex);
    // A finished test's files are results: a late abort must not delete them.
    if (!isOwnedAndUnfinished(connectionId))
        return false;
    // Only the recording goes: a stored test of the same ID stays as it was.
    writer.discard();
    storedPaths = {};
    notifyTestState(TestAborted, 0.0f);
    notifyTestState(TestNotRunning, 0.0f);
    testState = TestNotRunning;
    currentAnalysis = nullptr;
    testFinished = true;
    scheduleReset();
    return true;
}

void DataCollectionProcessor::scheduleReset()
{
    const quint64 serial = testSerial;
    timers->singleShot(resetDelayMs, this, [this, serial] { resetToNotRunning(serial); });
}

void DataCollectionProcessor::resetToNotRunning(quint64 serial)
{
    QMutexLocker lock(&mutex);
    if (serial != testSerial)
        return;
    testState = TestNotRunning;
    ownerConnectionId = 0;
    currentAnalysis = nullptr;
}

void DataCollectionProcessor::notifyTestState(TestState state, float value, const QString& reason)
{
    if (host)
        host->sendProgressToConnection(ownerConnectionId, state, value, jumpType, testId, reason);
}

bool DataCollectionProcessor::writeStartInfo(QVariantMap record, QString& error)
{
    QMutexLocker lock(&mutex);
    storedPaths = store.getTestFilePaths(testId);
    discardRecording(storedPaths);
    qDebug() << "Collecting data to" << recordingPathsOf(storedPaths).data;
    for (const QString& key : serverOwnedInfoKeys)
        record.remove(key);
    record.remove(QStringLiteral("Command"));
    record.insert(QStringLiteral("JumpType"), typeName(jumpType));
    record.insert(QStringLiteral("ID"), testId);
    record.insert(QStringLiteral("Channels"), channels);
    testInfo = record;
    recordingFailure.clear();
    writer.prepare(storedPaths, record);
    // The recording's own file: no wait for the disk on the main or the data thread.
    return writeInfoFileAt(recordingPathsOf(storedPaths).info, record, &error, false);
}

void DataCollectionProcessor::completeTestInfo(const PlateSample& sample)
{
    // Several plates record more values than the first plate's channels name.
    if (writer.valuesPerRecord() > 0)
        testInfo.insert(QString::fromLatin1(recordValuesKey), writer.valuesPerRecord());
    testInfo.insert(QStringLiteral("Samples"), samplesCollected);
    testInfo.insert(QStringLiteral("ResultsTimestamp"), QDateTime::currentMSecsSinceEpoch());
    testInfo.insert(QStringLiteral("Date"), QDateTime::currentDateTime().toString(Qt::TextDate));
    testInfo.insert(QStringLiteral("WeightKG"), static_cast<double>(sample.FZ) / standardGravity);
}

void DataCollectionProcessor::startComputeResults(quint64 serial)
{
    QMutexLocker lock(&mutex);
    if (serial != testSerial || testFinished)
        return; // aborted before the computation began
    computationRunning = true;
    // After the recording's last write, on its thread: never behind the queries of the pool.
    writer.post([this, serial, analysis = currentAnalysis, info = testInfo, failure = recordingFailure] {
        computeWorker(serial, analysis, info, failure);
    });
}

void DataCollectionProcessor::computeWorker(quint64 serial, computeResultsInterface* analysis, QVariantMap info,
    QString failure)
{
    // The test's own paths: an abort clears the processor's, and the worker must still know where
    // its recording lies.
    TestFilePaths paths;
    {
        QMutexLocker lock(&mutex);
        qDebug() << "Computing results for" << typeName(jumpType);
        if (serial != testSerial || testFinished) {
            computationRunning = false;
            return;
        }
        paths = storedPaths;
        testState = TestComputing;
        notifyTestState(TestComputing, 0.0f);
    }
    int recordsOnDisk = 0;
    const QString writeFailure = writer.failure(&recordsOnDisk);
    if (!writeFailure.isEmpty()) {
        // The last block's write failed after the recording had ended.
        info.insert(QStringLiteral("Samples"), recordsOnDisk);
        if (failure.isEmpty())
            failure = writeFailure;
    }
    info = computedTestInfo(analysis, recordingPathsOf(paths).data, info, failure);
    if (info.value(QStringLiteral("Result")).toString() == QLatin1String("FAIL")) {
        const QString reason = info.value(QStringLiteral("Reason")).toString();
        qDebug() << "Compute failed," << (reason.isEmpty() ? QStringLiteral("No reason given") : reason);
    }

    if (storeComputedTest(serial, paths, info))
        QMetaObject::invokeMethod(this, [this, serial, info] { computingFinished(serial, info); }, Qt::QueuedConnection);
}

bool DataCollectionProcessor::storeComputedTest(quint64 serial, const TestFilePaths& paths, QVariantMap& info)
{
    QString error;
    const bool written = writeInfoFileAt(recordingPathsOf(paths).info, info, &error);
    bool aborted = false;
    {
        QMutexLocker lock(&mutex);
        aborted = serial != testSerial || testFinished;
        if (aborted)
            computationRunning = false;
        else
            testFinished = true; // from here on an abort may not take it back
    }
    if (aborted) {
        // The recording goes (again, if this wrote it after the abort), and nobody hears of this test.
        discardRecording(paths);
        return false;
    }
    // Outside the processor's lock, which STATUS and every sample take: the store may wait for a
    // query of the same test. A test that ended before its recording began is stored with an
    // empty data file, so that it can be read like any other.
    if (!written || !ensureFileExists(recordingPathsOf(paths).data, error) || !store.storeRecording(paths, error)) {
        discardRecording(paths);
        QString reason = QStringLiteral("The test could not be stored: %1").arg(error);
        // A recording that failed first says so too: the full disk is usually why.
        if (info.value(QStringLiteral("Result")).toString() == QLatin1String("FAIL"))
            reason.prepend(info.value(QStringLiteral("Reason")).toString() + QStringLiteral("; "));
        info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
        info.insert(QStringLiteral("Reason"), reason);
        qDebug() << "Test not stored:" << error;
    }
    QMutexLocker lock(&mutex);
    computationRunning = false;
    return true;
}

void DataCollectionProcessor::computingFinished(quint64 serial, const QVariantMap& results)
{
    quint64 owner = 0;
    {
        QMutexLocker lock(&mutex);
        if (serial != testSerial)
            return;
        owner = ownerConnectionId;
        qDebug() << "Results computed";
        notifyTestState(TestComputed, 0.0f);
        notifyTestState(TestNotRunning, 0.0f);
        currentAnalysis = nullptr;
        scheduleReset();
    }
    // From the computed map, which is what was stored, or says why it could not be.
    QVariantMap message
        = ResultsStore::resultsMessage(results, static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()));
    ResultsStore::keepForceChannelNames(message);
    if (ProcessorHost* receiver = currentHost())
        receiver->sendJsonMapToConnection(owner, message);
}

ProcessorHost* DataCollectionProcessor::currentHost() const
{
    // Messages are handed over outside the lock that every sample takes.
    QMutexLocker lock(&mutex);
    return host;
}

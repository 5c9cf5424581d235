#include "DataCollectionProcessor.h"

#include "ProcessorHost.h"
#include "SanitizeTestId.h"
#include "StandardGravity.h"
#include "TestFiles.h"
#include "TestResultsExport.h"
#include "TestTypes.h"
#include "computeCountermovementResults.h"
#include "computeRawResults.h"
#include "computeResultsInterface.h"
#include "computeSingleLegLandingResults.h"
#include "computeSwayResults.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QThreadPool>
#include <algorithm>
#include <QMutexLocker>
#include <QtEndian>
#include <cmath>

namespace {

// The plate counts as loaded from this vertical force on; a force that is no number counts as
// off the plate and never as still.
constexpr float loadedForce = 133.45f;
constexpr int resetDelayMs = 30;
constexpr int progressEverySamples = 50;
constexpr int defaultMaxSamples = 300000;

// A file name may hold 255 bytes: the ID and the longest suffix (".data.csv") must fit.
constexpr int maximumTestIdBytes = 255 - 9;

void writeRecord(QFile& file, const QVector<float>& values)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    file.write(reinterpret_cast<const char*>(values.constData()), values.size() * qsizetype(sizeof(float)));
#else
    for (const float value : values) {
        const float little = qToLittleEndian(value);
        file.write(reinterpret_cast<const char*>(&little), sizeof little);
    }
#endif
}

bool isLoaded(float fz)
{
    return fz >= loadedForce;
}

// Why a sanitized test ID cannot name files inside the data folder, or nothing.
QString testIdProblem(const QString& id)
{
    if (id.isEmpty() || id.count(QLatin1Char('.')) == id.size())
        return QStringLiteral("Invalid test ID");
    if (id.toUtf8().size() > maximumTestIdBytes)
        return QStringLiteral("Test ID too long");
    return {};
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

void DataCollectionProcessor::initialize(const QString& folder)
{
    dataDir = folder;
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

void DataCollectionProcessor::getStatus(int* state, int* type, int* samples)
{
    QMutexLocker lock(&mutex);
    *state = testState;
    *type = jumpType;
    *samples = samplesCollected;
}

bool DataCollectionProcessor::startTest(quint64 connectionId, QString id, const QVariantMap& request, QVariantMap& reply)
{
    QMutexLocker lock(&mutex);
    // A computation of an aborted test may still use its analysis: wait for it too.
    if (ownerConnectionId != 0 || testState != TestNotRunning || computationRunning) {
        reply.insert(QStringLiteral("Reason"), QStringLiteral("Test already running"));
        return false;
    }
    const QString typeText = request.value(QStringLiteral("JumpType")).toString().toUpper();
    const int type = testTypeFromName(typeText);
    if (type == -1 || !analyses.contains(type)) {
        reply.insert(QStringLiteral("Reason"), QStringLiteral("Invalid test"));
        return false;
    }
    id = sanitizeTestId(id);
    const QString idProblem = testIdProblem(id);
    if (!idProblem.isEmpty()) {
        reply.insert(QStringLiteral("Reason"), idProblem);
        return false;
    }
    reply.insert(QStringLiteral("JumpType"), typeText);
    qDebug() << "Starting" << typeText << "data collection";

    ownerConnectionId = connectionId;
    jumpType = type;
    testId = id;
    ++testSerial;
    testFinished = false;
    maxSamples = request.contains(QStringLiteral("MaxSamples")) ? request.value(QStringLiteral("MaxSamples")).toInt()
                                                                 : defaultMaxSamples;
    maxMsOffPlate = request.value(QStringLiteral("MaxMSOffPlate")).toInt();
    QVariantMap parameters {{QStringLiteral("MaxSamples"), maxSamples}, {QStringLiteral("MaxMSOffPlate"), maxMsOffPlate}};
    reply.insert(QStringLiteral("Input"), parameters);

    currentAnalysis = analyses.value(type);
    QString reason;
    if (!currentAnalysis->setParameters(request, parameters, reason)) {
        reply.insert(QStringLiteral("Reason"), reason);
        currentAnalysis = nullptr;
        ownerConnectionId = 0;
        testFinished = true;
        return false;
    }
    reply.insert(QStringLiteral("Input"), parameters);
    QVariantMap record = request;
    record.insert(QStringLiteral("Input"), parameters);
    writeStartInfo(record);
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
        dataFile.close();
        dataFile.setFileName(dataPath);
        dataFile.open(QIODevice::ReadWrite | QIODevice::Truncate);
        testState = TestProtocolInProgress;
        samplesCollected = 0;
        notifyTestState(TestProtocolStart, 0.0f);
    }
    if (testState == TestProtocolInProgress) {
        if (dataFile.isOpen())
            writeRecord(dataFile, values);
        ++samplesCollected;
        if (samplesCollected % progressEverySamples == 0)
            notifyTestState(TestProtocolInProgress, static_cast<float>(samplesCollected));
        if (currentAnalysis && !currentAnalysis->checkLiveSample(sample))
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
    if (testState == TestProtocolComplete) {
        notifyTestState(TestProtocolComplete, static_cast<float>(samplesCollected));
        dataFile.close();
        testState = TestComputingStart;
        notifyTestState(TestComputingStart, static_cast<float>(samplesCollected));
        completeInfoFile(sample, static_cast<int>(values.size()));
        const quint64 serial = testSerial;
        QMetaObject::invokeMethod(this, [this, serial] { startComputeResults(serial); }, Qt::QueuedConnection);
    }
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
    dataFile.close();
    if (!dataPath.isEmpty())
        QFile::remove(dataPath);
    if (!infoPath.isEmpty())
        QFile::remove(infoPath);
    dataPath.clear();
    infoPath.clear();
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

void DataCollectionProcessor::notifyTestState(int state, float value)
{
    if (host)
        host->sendProgressToConnection(ownerConnectionId, state, value, jumpType, testId);
}

void DataCollectionProcessor::getTestFilePaths(const QString& id, QString& data, QString& info) const
{
    const QString base = QDir::cleanPath(QDir(dataDir).absoluteFilePath(sanitizeTestId(id)));
    data = base + QStringLiteral(".data");
    info = base + QStringLiteral(".info");
}

QVariantMap DataCollectionProcessor::readInfoFile(const QString& id) const
{
    QString data;
    QString info;
    getTestFilePaths(id, data, info);
    return readInfoFileAt(info);
}

void DataCollectionProcessor::writeInfoFile(const QString& id, const QVariantMap& infoMap) const
{
    QString data;
    QString info;
    getTestFilePaths(id, data, info);
    writeInfoFileAt(info, infoMap);
}

void DataCollectionProcessor::writeStartInfo(QVariantMap record)
{
    QMutexLocker lock(&mutex);
    getTestFilePaths(testId, dataPath, infoPath);
    QFile::remove(dataPath);
    QFile::remove(infoPath);
    qDebug() << "Collecting data to" << dataPath;
    record.remove(QStringLiteral("Command"));
    record.insert(QStringLiteral("JumpType"), typeName(jumpType));
    record.insert(QStringLiteral("ID"), testId);
    record.insert(QStringLiteral("Channels"), channels);
    writeInfoFileAt(infoPath, record);
}

void DataCollectionProcessor::completeInfoFile(const PlateSample& sample, int recordValues)
{
    QVariantMap info = readInfoFileAt(infoPath);
    info.insert(QStringLiteral("Samples"), samplesCollected);
    info.insert(QStringLiteral("ResultsTimestamp"), QDateTime::currentMSecsSinceEpoch());
    info.insert(QStringLiteral("Date"), QDateTime::currentDateTime().toString(Qt::TextDate));
    info.insert(QStringLiteral("WeightKG"), static_cast<double>(sample.FZ) / standardGravity);
    info.insert(QString::fromLatin1(recordValuesKey), recordValues);
    writeInfoFileAt(infoPath, info);
}

QVector<QVector<float>> DataCollectionProcessor::loadTestData(const QString& id, QStringList& names) const
{
    QString data;
    QString info;
    getTestFilePaths(id, data, info);
    return loadTestData(data, readInfoFileAt(info), names);
}

QVector<QVector<float>> DataCollectionProcessor::loadTestData(const QString& dataPath, const QVariantMap& info, QStringList& names)
{
    DataFileLayout layout = dataFileLayoutOf(info);
    const QVector<QVector<float>> rows = readDataFile(dataPath, layout, true, 1);
    names = layout.channels;
    return rows;
}

void DataCollectionProcessor::startComputeResults(quint64 serial)
{
    QMutexLocker lock(&mutex);
    if (serial != testSerial || testFinished)
        return; // aborted before the computation began
    computationRunning = true;
    computeResultsInterface* analysis = currentAnalysis;
    QThreadPool::globalInstance()->start([this, serial, analysis] { computeWorker(serial, analysis); });
}

void DataCollectionProcessor::computeWorker(quint64 serial, computeResultsInterface* analysis)
{
    QString id;
    {
        QMutexLocker lock(&mutex);
        qDebug() << "Computing results for" << typeName(jumpType);
        if (serial != testSerial || testFinished) {
            computationRunning = false;
            return;
        }
        id = testId;
        testState = TestComputing;
        notifyTestState(TestComputing, 0.0f);
    }
    QString dataPath;
    QString infoPath;
    getTestFilePaths(id, dataPath, infoPath);
    QVariantMap info = readInfoFileAt(infoPath);
    QStringList names;
    QVector<QVector<float>> data = loadTestData(dataPath, info, names);

    QString failure;
    if (names.isEmpty() || data.isEmpty()) {
        failure = QStringLiteral("No data collected");
    } else if (names.size() != data.size()) {
        failure = QStringLiteral("Inconsistent array sizes (channels=%1, values=%2)").arg(names.size()).arg(data.size());
    } else if (data.first().isEmpty()) {
        failure = QStringLiteral("No data collected");
    } else {
        for (int row = 1; row < data.size(); ++row) {
            if (data[row].size() != data.first().size())
                failure = QStringLiteral("Inconsistent force data array size (expected %1, got %2 @ %3)")
                              .arg(data.first().size())
                              .arg(data[row].size())
                              .arg(row);
        }
    }
    if (failure.isEmpty()) {
        info.insert(QStringLiteral("Result"), QStringLiteral("OK"));
        info.remove(QStringLiteral("Reason"));
        QString reason;
        if (analysis && !analysis->computeResults(data, info, reason)) {
            info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
            info.insert(QStringLiteral("Reason"), reason);
        }
    } else {
        info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
        info.insert(QStringLiteral("Reason"), failure);
    }
    if (info.value(QStringLiteral("Result")).toString() == QLatin1String("FAIL")) {
        const QString reason = info.value(QStringLiteral("Reason")).toString();
        qDebug() << "Compute failed," << (reason.isEmpty() ? QStringLiteral("No reason given") : reason);
    }

    QMutexLocker lock(&mutex);
    computationRunning = false;
    // An abort meanwhile has deleted the files: they stay deleted, and nobody hears of this test.
    if (serial != testSerial || testFinished)
        return;
    writeInfoFile(id, info);
    QMetaObject::invokeMethod(this, [this, serial] { computingFinished(serial); }, Qt::QueuedConnection);
}

void DataCollectionProcessor::computingFinished(quint64 serial)
{
    quint64 owner = 0;
    QString id;
    {
        QMutexLocker lock(&mutex);
        if (serial != testSerial || testFinished)
            return;
        owner = ownerConnectionId;
        id = testId;
        qDebug() << "Results computed";
        notifyTestState(TestComputed, 0.0f);
        notifyTestState(TestNotRunning, 0.0f);
        testFinished = true;
        currentAnalysis = nullptr;
        scheduleReset();
    }
    getTestResults(owner, id, static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()), false, true, 1);
}

bool DataCollectionProcessor::getTestResults(quint64 connectionId, const QString& id, quint64 receivedMs,
    bool includeForceData, bool forceChannelsOnly, int downsample)
{
    QString data;
    QString info;
    getTestFilePaths(id, data, info);
    if (!QFile::exists(data) || !QFile::exists(info))
        return false;
    const GetTestResultsParms parms {connectionId, sanitizeTestId(id), receivedMs, includeForceData, forceChannelsOnly,
        std::max(downsample, 1)};
    QThreadPool::globalInstance()->start([this, parms] { resultsWorker(parms); });
    return true;
}

void DataCollectionProcessor::resultsWorker(GetTestResultsParms parms) const
{
    QString data;
    QString info;
    getTestFilePaths(parms.id, data, info);
    QVariantMap message = readInfoFileAt(info);
    message.insert(QStringLiteral("Command"), QStringLiteral("RESULTS"));
    message.insert(QStringLiteral("Timestamp"), parms.timestampReceived);
    if (parms.includeForceData) {
        DataFileLayout layout = dataFileLayoutOf(message);
        const QVector<QVector<float>> rows = readDataFile(data, layout, parms.forceChannelsOnly, parms.downsample);
        writeResultsExport(data + QStringLiteral(".csv"), layout.channels, rows);
        if (!rows.isEmpty() && rows.first().size() != layout.samples)
            message.insert(QStringLiteral("Samples"), rows.first().size());
        for (int row = 0; row < rows.size(); ++row) {
            QVariantList values;
            values.reserve(rows[row].size());
            for (const float value : rows[row])
                values.append(value);
            message.insert(layout.channels.at(row), values);
        }
    }
    if (parms.forceChannelsOnly) {
        QStringList forceNames;
        for (const QString& name : message.value(QStringLiteral("Channels")).toStringList()) {
            if (forceChannelNames.contains(name))
                forceNames.append(name);
        }
        message.insert(QStringLiteral("Channels"), forceNames);
    }
    sendToConnection(parms.connectionId, message);
}

bool DataCollectionProcessor::getTestResultsList(quint64 connectionId, const QString& id, quint64 receivedMs)
{
    const GTRListparms parms {connectionId, id, receivedMs};
    QThreadPool::globalInstance()->start([this, parms] { listWorker(parms); });
    return true;
}

void DataCollectionProcessor::listWorker(GTRListparms parms) const
{
    QVariantList results;
    for (const QFileInfo& file : resultFiles({QStringLiteral(".info")})) {
        results.append(QVariantMap {{QStringLiteral("ID"), file.completeBaseName()},
            {QStringLiteral("Timestamp"), file.lastModified().toMSecsSinceEpoch()}});
    }
    const QVariantMap message {{QStringLiteral("Command"), QStringLiteral("RESULTSLIST")},
        {QStringLiteral("Timestamp"), parms.timestampReceived}, {QStringLiteral("ID"), parms.id},
        {QStringLiteral("Results"), results}, {QStringLiteral("Count"), results.size()}};
    sendToConnection(parms.connectionId, message);
}

void DataCollectionProcessor::cleanOldResultFiles(int keepDays)
{
    QString runningData;
    QString runningInfo;
    {
        QMutexLocker lock(&mutex);
        if (!testFinished) {
            runningData = dataPath;
            runningInfo = infoPath;
        }
    }
    const QDate today = QDate::currentDate();
    for (const QFileInfo& file : resultFiles({QStringLiteral(".info"), QStringLiteral(".data"), QStringLiteral(".csv")})) {
        const QString path = file.absoluteFilePath();
        if (path == runningData || path == runningInfo)
            continue; // a long test keeps its files until it ends
        if (file.lastModified().date().daysTo(today) > keepDays)
            QFile::remove(path);
    }
}

QFileInfoList DataCollectionProcessor::resultFiles(const QStringList& suffixes) const
{
    QStringList filters;
    for (const QString& suffix : suffixes)
        filters.append(QLatin1Char('*') + suffix);
    QDir folder(dataDir);
    folder.setNameFilters(filters);
    // Test IDs may begin with a dot; here that makes a hidden file, which is still a result.
    folder.setFilter(QDir::Files | QDir::Hidden);
    folder.setSorting(QDir::Unsorted);
    QFileInfoList files;
    for (const QFileInfo& file : folder.entryInfoList()) {
        const QString name = file.fileName();
        if (std::any_of(suffixes.begin(), suffixes.end(), [&name](const QString& suffix) { return name.endsWith(suffix); }))
            files.append(file);
    }
    return files;
}

void DataCollectionProcessor::sendToConnection(quint64 connectionId, const QVariantMap& message) const
{
    // The host writes the message out, which can take seconds: not under the lock that every
    // sample takes. The host outlives the workers (it waits for them before it leaves).
    ProcessorHost* receiver = nullptr;
    {
        QMutexLocker lock(&mutex);
        receiver = host;
    }
    if (receiver)
        receiver->sendJsonMapToConnection(connectionId, message);
}

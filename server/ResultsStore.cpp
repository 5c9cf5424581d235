#include "ResultsStore.h"

#include "LogText.h"
#include "ResultsReceiver.h"
#include "ResultsStream.h"
#include "SanitizeTestId.h"
#include "TestResultsExport.h"

#include <QDate>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QThreadPool>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype maximumExportsRemembered = 1024;

} // namespace

ResultsStore::~ResultsStore()
{
    // Without an application object the pool is gone, after the application waited for its tasks.
    if (QThreadPool* pool = QThreadPool::globalInstance())
        pool->waitForDone();
}

void ResultsStore::setDataFolder(talvon::OwnedFolder folder)
{
    dataFolder = folder.isOpen() ? std::make_shared<const talvon::OwnedFolder>(std::move(folder)) : nullptr;
}

void ResultsStore::setHook(std::function<void(HookPoint)> newHook)
{
    hook = std::move(newHook);
}

void ResultsStore::reachedPoint(HookPoint point) const
{
    if (hook)
        hook(point);
}

void ResultsStore::setReceiver(ResultsReceiver* newReceiver)
{
    QMutexLocker lock(&receiverMutex);
    receiver = newReceiver;
}

ResultsReceiver* ResultsStore::currentReceiver() const
{
    // The receiver outlives the workers (it waits for them before it leaves).
    QMutexLocker lock(&receiverMutex);
    return receiver;
}

TestFilePaths ResultsStore::getTestFilePaths(const QString& id) const
{
    const QString name = sanitizeTestId(id);
    // The rule of BEGIN: an ID that it refuses names no file (nothing or only dots would name
    // the folder itself).
    if (!testIdProblem(name).isEmpty())
        return {};
    return testFilePathsAt(dataFolder, name);
}

QVariantMap ResultsStore::readInfoFile(const QString& id) const
{
    return readInfoFileAt(getTestFilePaths(id).info);
}

QVector<QVector<float>> ResultsStore::loadTestData(const QString& id, QStringList& names) const
{
    const TestFilePaths paths = getTestFilePaths(id);
    return loadTestData(paths.data, readInfoFileAt(paths.info), names);
}

QVector<QVector<float>> ResultsStore::loadTestData(const TestFile& data, const QVariantMap& info, QStringList& names)
{
    DataFileLayout layout = dataFileLayoutOf(info);
    const QVector<QVector<float>> rows = readDataFile(data, layout, true, 1);
    names = layout.channels;
    return rows;
}

QVariantMap ResultsStore::resultsMessage(QVariantMap info, quint64 timestamp)
{
    info.insert(QStringLiteral("Command"), QStringLiteral("RESULTS"));
    info.insert(QStringLiteral("Timestamp"), timestamp);
    return info;
}

void ResultsStore::keepForceChannelNames(QVariantMap& message)
{
    QStringList forceNames;
    for (const QString& name : message.value(QStringLiteral("Channels")).toStringList()) {
        if (forceChannelNames.contains(name))
            forceNames.append(name);
    }
    message.insert(QStringLiteral("Channels"), forceNames);
}

bool ResultsStore::getTestResults(quint64 connectionId, const QString& id, quint64 receivedMs, bool includeForceData,
    bool forceChannelsOnly, int downsample)
{
    const TestFilePaths paths = getTestFilePaths(id);
    if (paths.info.isNull() || !lastModifiedOf(paths.data).isValid() || !lastModifiedOf(paths.info).isValid())
        return false;
    const ResultsQuery query {connectionId, sanitizeTestId(id), receivedMs, includeForceData, forceChannelsOnly,
        std::max(downsample, 1)};
    queries.post(connectionId, [this, query](QueryScheduler::Slot slot) { resultsWorker(query, std::move(slot)); });
    return true;
}

void ResultsStore::resultsWorker(const ResultsQuery& query, QueryScheduler::Slot slot) const
{
    const TestFilePaths paths = getTestFilePaths(query.id);
    QVariantMap info;
    DataFileLayout layout;
    std::unique_ptr<DataFileReader> reader;
    {
        // Opened together while no test is being stored: the data is then read through this
        // descriptor, which a test stored meanwhile leaves on the old file.
        QMutexLocker lock(&storedFilesMutex);
        info = readInfoFileAt(paths.info);
        layout = dataFileLayoutOf(info);
        reachedPoint(HookPoint::InformationRead);
        if (query.includeForceData)
            reader = std::make_unique<DataFileReader>(paths.data, layout, query.forceChannelsOnly, query.downsample);
    }
    QVariantMap message = resultsMessage(info, query.timestampReceived);
    if (query.forceChannelsOnly)
        keepForceChannelNames(message);
    if (!reader) {
        sendToConnection(query.connectionId, message);
        return;
    }
    // The force data is never held whole: the export is written a window at a time, before the
    // message, so that a client that has the message finds the export; the message is made piece
    // by piece as the connection sends it.
    reader->cutAtEndOfFile();
    writeExport(paths.data, *reader, query);
    if (reader->rowNames().size() > 0 && reader->valuesPerRow() != layout.samples)
        message.insert(QStringLiteral("Samples"), reader->valuesPerRow());
    // The stream holds the query's slot, and with it the file, until it has been sent or dropped.
    std::shared_ptr<ResultsStream> stream(new ResultsStream(std::move(message), std::move(reader)),
        [slot = std::move(slot)](ResultsStream* finished) { delete finished; });
    if (ResultsReceiver* to = currentReceiver())
        to->sendResultsStreamToConnection(query.connectionId, std::move(stream));
}

QString ResultsStore::exportFilesOf(const TestFile& data, const TestFile& csv)
{
    QString identity;
    for (const TestFile& file : {data, csv}) {
        struct stat status {};
        if (!file.folder->entryStatus(file.systemName(), status))
            return QString();
        identity += QStringLiteral("%1:%2:%3:%4.%5;")
                        .arg(status.st_dev)
                        .arg(status.st_ino)
                        .arg(status.st_size)
                        .arg(status.st_mtim.tv_sec)
                        .arg(status.st_mtim.tv_nsec);
    }
    return identity;
}

void ResultsStore::writeExport(const TestFile& data, DataFileReader& reader, const ResultsQuery& query) const
{
    const TestFile csv = data.withSuffix(QStringLiteral(".csv"));
    const talvon::OwnedFolder& folder = *data.folder;
    {
        // The same test's export for the same request, untouched since it was put in place: its
        // text would be the same, and writing it again costs a flush.
        QMutexLocker lock(&storedFilesMutex);
        const auto remembered = exportsWritten.constFind(query.id);
        if (remembered != exportsWritten.cend()) {
            const QString files = exportFilesOf(data, csv);
            if (!files.isEmpty() && reader.readsFileAt(data)
                && *remembered == ExportWritten {files, query.forceChannelsOnly, query.downsample})
                return;
        }
    }
    std::string temporary;
    std::string reason;
    const int descriptor = folder.createTemporary(csv.systemName(), testFileMode, temporary, reason);
    if (descriptor < 0) {
        qDebug().noquote() << "Export not written:" << escapedForLog(reason);
        return;
    }
    // Unbuffered: each window is one write, checked. Flushed before the lock is taken, as a slow
    // disk may take seconds and a store of another test waits for the lock.
    QFile file;
    bool written = file.open(descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
        && writeResultsExport(file, reader) && fdatasync(descriptor) == 0;
    if (!file.isOpen())
        close(descriptor);
    file.close();
    reachedPoint(HookPoint::ExportWritten);
    if (written && placeExport(folder, temporary, data, csv, reader, query)) {
        // Outside the lock: a slow disk holds no store and no other query.
        if (!folder.flush(reason))
            qDebug().noquote() << "Export not flushed:" << escapedForLog(reason);
        return;
    }
    folder.remove(temporary);
}

bool ResultsStore::placeExport(const talvon::OwnedFolder& folder, const std::string& temporary, const TestFile& data,
    const TestFile& csv, const DataFileReader& reader, const ResultsQuery& query) const
{
    QMutexLocker lock(&storedFilesMutex);
    if (!reader.readsFileAt(data)) {
        qDebug() << "Export not kept, its test was replaced or deleted meanwhile:" << csv;
        return false;
    }
    reachedPoint(HookPoint::ExportPlacing);
    std::string reason;
    if (folder.rename(temporary, csv.systemName(), reason)) {
        // A bound on what is remembered, far above the tests a client fetches at once.
        if (exportsWritten.size() >= maximumExportsRemembered)
            exportsWritten.clear();
        exportsWritten.insert(
            query.id, ExportWritten {exportFilesOf(data, csv), query.forceChannelsOnly, query.downsample});
        return true;
    }
    qDebug().noquote() << "Export not kept:" << escapedForLog(reason);
    return false;
}

bool ResultsStore::getTestResultsList(quint64 connectionId, const QString& id, quint64 receivedMs)
{
    const ListQuery query {connectionId, id, receivedMs};
    queries.post(connectionId, [this, query](QueryScheduler::Slot) { listWorker(query); });
    return true;
}

void ResultsStore::listWorker(const ListQuery& query) const
{
    QVariantList results;
    if (dataFolder) {
        for (const FolderFile& file : filesEndingWith(*dataFolder, {QStringLiteral(".info")}))
            results.append(QVariantMap {{QStringLiteral("ID"), file.name.chopped(5)},
                {QStringLiteral("Timestamp"), file.lastModified.toMSecsSinceEpoch()}});
    }
    const QVariantMap message {{QStringLiteral("Command"), QStringLiteral("RESULTSLIST")},
        {QStringLiteral("Timestamp"), query.timestampReceived}, {QStringLiteral("ID"), query.id},
        {QStringLiteral("Results"), results}, {QStringLiteral("Count"), results.size()}};
    sendToConnection(query.connectionId, message);
}

void ResultsStore::dropQueriesOf(quint64 connectionId)
{
    queries.dropConnection(connectionId);
}

void ResultsStore::sendToConnection(quint64 connectionId, const QVariantMap& message) const
{
    if (ResultsReceiver* to = currentReceiver())
        to->sendJsonMapToConnection(connectionId, message);
}

bool ResultsStore::storeRecording(const TestFilePaths& stored, QString& error)
{
    {
        QMutexLocker lock(&storedFilesMutex);
        if (!::storeRecording(stored, error))
            return false;
    }
    // The renames last a power cut only once the folder is on the disk; a slow disk is waited for
    // outside the lock, which the queries and the clean-up take.
    std::string reason;
    if (stored.info.folder->flush(reason))
        return true;
    error = QStringLiteral("The data folder could not be flushed to the disk: %1").arg(QString::fromLocal8Bit(reason.c_str()));
    return false;
}

void ResultsStore::recoverInterruptedTests()
{
    // At start-up, before the first query: its flushes hold nobody up.
    QMutexLocker lock(&storedFilesMutex);
    ::recoverInterruptedTests(dataFolder);
}

void ResultsStore::cleanOldResultFiles(int keepDays)
{
    if (!dataFolder)
        return;
    // The running test records under names that are no result files' names, so it keeps them.
    const QDate today = QDate::currentDate();
    const auto isOld = [&](const QDateTime& modified) {
        return modified.isValid() && modified.date().daysTo(today) > keepDays;
    };
    const QStringList suffixes {QStringLiteral(".info"), QStringLiteral(".data"), QStringLiteral(".csv")};
    for (const FolderFile& listed : filesEndingWith(*dataFolder, suffixes)) {
        if (!isOld(listed.lastModified))
            continue;
        reachedPoint(HookPoint::OldFileFound);
        // Judged again under the lock: a test stored since the listing is new.
        const TestFile file {dataFolder, listed.name};
        QMutexLocker lock(&storedFilesMutex);
        if (isOld(lastModifiedOf(file)))
            dataFolder->remove(file.systemName());
    }
}

#pragma once

#include "QueryScheduler.h"
#include "TestFiles.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <functional>
#include <memory>

class ResultsReceiver;

// The stored tests of the data folder: the paths of a test's files, its information file, the
// RESULTS and RESULTSLIST replies, made on pool workers and handed to the receiver, and the
// clean-up of the folder. It holds no test: a running test records under names that no stored
// file has, and becomes a stored one only when it completes.
class ResultsStore
{
public:
    ResultsStore() = default;
    // Its workers use it until they end.
    ~ResultsStore();
    ResultsStore(const ResultsStore&) = delete;
    ResultsStore& operator=(const ResultsStore&) = delete;

    // Set before the first query; a folder that is not open holds no test.
    void setDataFolder(talvon::OwnedFolder folder);
    // A receiver that leaves waits for the global thread pool first: workers call it outside
    // every lock.
    void setReceiver(ResultsReceiver* receiver);

    // The stored files of a test ID; empty for an ID that cannot name a file.
    TestFilePaths getTestFilePaths(const QString& id) const;
    QVariantMap readInfoFile(const QString& id) const;
    // The six force and moment rows of a test, FX to MZ; channels receives their names.
    QVector<QVector<float>> loadTestData(const QString& id, QStringList& channels) const;
    // The same of a data file whose information map is at hand.
    static QVector<QVector<float>> loadTestData(const TestFile& data, const QVariantMap& info, QStringList& channels);

    // Sends the RESULTS message of a stored test to a connection from a worker; false when the
    // test lacks one of its files.
    bool getTestResults(quint64 connectionId, const QString& id, quint64 receivedMs, bool includeForceData,
        bool forceChannelsOnly, int downsample);
    // Sends the RESULTSLIST message from a worker.
    bool getTestResultsList(quint64 connectionId, const QString& id, quint64 receivedMs);
    // The connection has gone: its queries that have not started never will.
    void dropQueriesOf(quint64 connectionId);

    // The RESULTS message of a test's information map, without force data.
    static QVariantMap resultsMessage(QVariantMap info, quint64 timestamp);
    // Leaves only the force and moment channels in the message's "Channels".
    static void keepForceChannelNames(QVariantMap& message);

    // Makes a completed recording the stored test of its ID (storeRecording, TestFiles.h), never
    // while a worker opens that ID's files or commits its export, then flushes the data folder.
    // The recorded files must be on the disk already. False with the reason when a step failed.
    bool storeRecording(const TestFilePaths& stored, QString& error);
    // Completes or removes the recordings a killed run left.
    void recoverInterruptedTests();
    // Deletes result files last changed more than keepDays calendar days ago; a running test's
    // files are not result files yet.
    void cleanOldResultFiles(int keepDays);

    // Points at which a test acts, so that an interleaving with a store runs the same way every
    // time: a results worker with the information read and the data file not yet opened (the
    // lock of the stored files held), with its export written and flushed and the lock not yet
    // taken, and with the lock taken and the export about to be put in place; the clean-up with
    // an old file found and not yet deleted.
    enum class HookPoint { InformationRead, ExportWritten, ExportPlacing, OldFileFound };
    void setHook(std::function<void(HookPoint)> hook);

private:
    struct ResultsQuery {
        quint64 connectionId;
        QString id;
        quint64 timestampReceived;
        bool includeForceData;
        bool forceChannelsOnly;
        int downsample;
    };
    struct ListQuery {
        quint64 connectionId;
        QString id;
        quint64 timestampReceived;
    };

    void resultsWorker(const ResultsQuery& query, QueryScheduler::Slot slot) const;
    void listWorker(const ListQuery& query) const;
    // Replaces the export of the data file the reader reads, unless that test has been replaced
    // or deleted while it was written, or the export in place is this one already.
    void writeExport(const TestFile& data, DataFileReader& reader, const ResultsQuery& query) const;
    // The files of an export last put in place, and the request it was written for.
    struct ExportWritten {
        QString files;
        bool forceChannelsOnly;
        int downsample;
        bool operator==(const ExportWritten& other) const
        {
            return files == other.files && forceChannelsOnly == other.forceChannelsOnly
                && downsample == other.downsample;
        }
    };
    // What the export and the data file of a test are now; empty when either is missing. The
    // caller holds storedFilesMutex.
    static QString exportFilesOf(const TestFile& data, const TestFile& csv);
    // Renames the written export into place under the lock and remembers it; false when it is not
    // kept.
    bool placeExport(const talvon::OwnedFolder& folder, const std::string& temporary, const TestFile& data,
        const TestFile& csv, const DataFileReader& reader, const ResultsQuery& query) const;
    void reachedPoint(HookPoint point) const;
    ResultsReceiver* currentReceiver() const;
    void sendToConnection(quint64 connectionId, const QVariantMap& message) const;

    std::shared_ptr<const talvon::OwnedFolder> dataFolder;
    std::function<void(HookPoint)> hook;
    // A connection's queries run one at a time, in turn with the other connections'.
    QueryScheduler queries;
    // Held while stored files change, and while a worker opens a test's files or puts its export
    // in place: the information and the data a worker reads are then one test's, and it never
    // puts back an export of a test replaced meanwhile. Under it are renames, deletions and the
    // reading of one information file, never a flush, which a slow disk makes last seconds; only
    // the start-up recovery flushes under it, before the first query.
    mutable QMutex storedFilesMutex;
    mutable QMutex receiverMutex;
    // The exports put in place, by test file name (guarded by storedFilesMutex): pipelined
    // queries of the same test write its export once, not once each.
    mutable QHash<QString, ExportWritten> exportsWritten;
    ResultsReceiver* receiver = nullptr;
};

#pragma once

#include "TestFiles.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <functional>

// The recording test's files, written on a thread of their own: the plates' data thread only
// gathers records and hands them over in blocks, so that a slow disk never holds it, nor the locks
// it holds, which the event loop takes too. The thread takes its tasks in order; the test's
// computation runs there after the last write. The blocks waiting for the disk are bounded in
// bytes: a disk that cannot keep up fails the recording instead of filling the memory.
//
// All but the thread's tasks, the waits and dropQueuedWrites are called under the processor's lock.
class RecordingWriter
{
public:
    static constexpr qint64 defaultQueueBound = qint64(64) << 20;

    explicit RecordingWriter(qint64 queueBound = defaultQueueBound);
    // Waits for the tasks; a stop that may not wait for the disk calls dropQueuedWrites first.
    ~RecordingWriter();

    // Called only while idle: the tasks of an earlier test would use the same file names.
    void prepare(const TestFilePaths& storedPaths, const QVariantMap& startInfo);
    // Creates the data file, truncated; blockRecords records are gathered before each hand-over.
    void open(int blockRecords, int valuesPerRecord);
    // Adds a record; false with the reason when it cannot be part of the recording.
    bool add(const QVector<float>& values, QString& failure);
    // The values of each record; 0 before the first.
    int valuesPerRecord() const { return std::max(recordValues, 0); }
    // Hands the gathered records to the thread.
    void flush();
    // Flushes, puts the data file on the disk (a failure fails the recording) and closes it.
    void finish();
    // Drops the writes still queued for the recording and deletes its files; the stored test stays.
    void discard();
    // Drops the writes still queued; the one under way ends. What reached the file stays.
    void dropQueuedWrites();

    // What stopped the writing (empty while nothing has) and how many whole records the data file
    // then holds; the thread cuts it there.
    bool hasFailed() const { return failed.load(std::memory_order_acquire); }
    QString failure(int* recordsOnDisk) const;
    // The bytes of records handed over and not yet written or dropped.
    qint64 queuedBytes() const { return waitingBytes.load(std::memory_order_acquire); }

    // Runs a task on the thread after everything handed over so far.
    void post(std::function<void()> task);
    bool isIdle() const { return thread.activeThreadCount() == 0; }
    // False when the tasks did not end within the time.
    bool waitForIdle(int milliseconds) { return thread.waitForDone(milliseconds); }

private:
    // Posts a task of the recording that a discard or a stop drops while it waits.
    void postWrite(std::function<void()> task);
    void writeBlock(const QByteArray& block);
    void syncAndClose();
    void fail(const QString& reason, qint64 recordsOnDisk);
    qint64 wholeRecordsInFile() const;

    const qint64 queueBound;

    // Gathered under the processor's lock.
    TestFilePaths recording;
    QVariantMap info;
    QByteArray unwritten;
    int recordValues = -1;
    // Why the queue refused a block; the recording ends with it.
    QString overflow;

    // The thread's own.
    QFile dataFile;
    qint64 recordBytes = 0;

    // A write task runs only while the generation it was posted in is current.
    std::atomic<quint64> generation {0};
    std::atomic<qint64> waitingBytes {0};
    std::atomic<bool> failed {false};
    mutable QMutex failureMutex;
    QString failureReason;
    int wholeRecords = 0;

    QThreadPool thread;
};

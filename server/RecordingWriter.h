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
// computation runs there after the last write.
//
// All but the thread's tasks are called under the processor's lock.
class RecordingWriter
{
public:
    RecordingWriter();
    // Waits for the tasks.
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
    // Flushes and closes the data file.
    void finish();
    // Deletes the recording's files, after the writes handed over so far; the stored test stays.
    void discard();

    // What stopped the writing (empty while nothing has) and how many whole records the data file
    // then holds; the thread cuts it there.
    bool hasFailed() const { return failed.load(std::memory_order_acquire); }
    QString failure(int* recordsOnDisk) const;

    // Runs a task on the thread after everything handed over so far.
    void post(std::function<void()> task);
    bool isIdle() const { return thread.activeThreadCount() == 0; }
    // False when the tasks did not end within the time.
    bool waitForIdle(int milliseconds) { return thread.waitForDone(milliseconds); }

private:
    void writeBlock(const QByteArray& block);
    void fail(const QString& reason, qint64 recordsOnDisk);

    // Gathered under the processor's lock.
    TestFilePaths recording;
    QVariantMap info;
    QByteArray unwritten;
    int recordValues = -1;

    // The thread's own.
    QFile dataFile;
    qint64 recordBytes = 0;

    std::atomic<bool> failed {false};
    mutable QMutex failureMutex;
    QString failureReason;
    int wholeRecords = 0;

    QThreadPool thread;
};

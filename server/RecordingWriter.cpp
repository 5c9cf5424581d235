#include "RecordingWriter.h"

#include <QDebug>
#include <QMutexLocker>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

void appendRecord(QByteArray& out, const QVector<float>& values)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    out.append(reinterpret_cast<const char*>(values.constData()), values.size() * qsizetype(sizeof(float)));
#else
    for (const float value : values) {
        char little[sizeof(float)];
        qToLittleEndian(value, little);
        out.append(little, sizeof little);
    }
#endif
}

} // namespace

RecordingWriter::RecordingWriter(qint64 bound)
    : queueBound(bound)
{
    thread.setMaxThreadCount(1);
}

RecordingWriter::~RecordingWriter()
{
    thread.waitForDone();
}

void RecordingWriter::prepare(const TestFilePaths& storedPaths, const QVariantMap& startInfo)
{
    recording = recordingPathsOf(storedPaths);
    info = startInfo;
    unwritten.clear();
    recordValues = -1;
    overflow.clear();
    QMutexLocker lock(&failureMutex);
    failed = false;
    failureReason.clear();
    wholeRecords = 0;
}

void RecordingWriter::open(int blockRecords, int valuesPerRecord)
{
    unwritten.reserve(std::max(blockRecords, 1) * valuesPerRecord * qsizetype(sizeof(float)));
    postWrite([this, file = recording.data] {
        dataFile.close();
        recordBytes = 0;
        // Unbuffered: the records come in blocks, and each block's write is checked.
        QString error;
        if (!openTestFileForWriting(dataFile, file, QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered,
                error))
            fail(QStringLiteral("The data file could not be opened: %1").arg(error), 0);
    });
}

bool RecordingWriter::add(const QVector<float>& values, QString& failure)
{
    if (!overflow.isEmpty()) {
        failure = overflow;
        return false;
    }
    if (recordValues < 0) {
        // The record's width is known only now; an interrupted recording is read back by it.
        recordValues = static_cast<int>(values.size());
        info.insert(QString::fromLatin1(recordValuesKey), recordValues);
        postWrite([this, path = recording.info, withWidth = info, bytes = qint64(recordValues) * qint64(sizeof(float))] {
            recordBytes = bytes;
            QString error;
            // The recording's own file: no wait for the disk.
            if (!hasFailed() && !writeInfoFileAt(path, withWidth, &error, false))
                fail(QStringLiteral("The test's information file could not be written: %1").arg(error), 0);
        });
    } else if (values.size() != recordValues) {
        failure = QStringLiteral("The plates changed during the recording (records of %1 values, then %2)")
                      .arg(recordValues)
                      .arg(values.size());
        return false;
    }
    appendRecord(unwritten, values);
    return true;
}

void RecordingWriter::flush()
{
    if (unwritten.isEmpty())
        return;
    if (queuedBytes() + unwritten.size() > queueBound) {
        // The block is dropped and the recording ends; the blocks before it are still written, and
        // the failure counts the records they leave on the disk.
        overflow = QStringLiteral("The disk does not keep up with the recording: %1 MiB of records wait to be written")
                       .arg(queuedBytes() >> 20);
        unwritten.clear();
        postWrite([this, reason = overflow] {
            if (!hasFailed())
                fail(reason, wholeRecordsInFile());
        });
        return;
    }
    // The block goes to the thread whole; the next one is gathered in a buffer of its size, so
    // that adding a record on the data thread never grows it step by step.
    QByteArray block = std::exchange(unwritten, QByteArray());
    unwritten.reserve(block.size());
    waitingBytes.fetch_add(block.size(), std::memory_order_acq_rel);
    post([this, block, posted = generation.load()] {
        if (generation.load() == posted)
            writeBlock(block);
        waitingBytes.fetch_sub(block.size(), std::memory_order_acq_rel);
    });
}

void RecordingWriter::finish()
{
    flush();
    postWrite([this] { syncAndClose(); });
}

void RecordingWriter::discard()
{
    unwritten.clear();
    dropQueuedWrites();
    post([this, recorded = recording] {
        dataFile.close();
        removeTestFile(recorded.data);
        removeTestFile(recorded.info);
    });
}

void RecordingWriter::dropQueuedWrites()
{
    generation.fetch_add(1, std::memory_order_acq_rel);
}

void RecordingWriter::writeBlock(const QByteArray& block)
{
    // After a failure the test holds the whole records that reached the file, and no part of another.
    if (hasFailed() || writeAll(dataFile, block.constData(), block.size()))
        return;
    const QString reason = QStringLiteral("The data file could not be written: %1").arg(dataFile.errorString());
    const qint64 onDisk = wholeRecordsInFile();
    dataFile.resize(onDisk * recordBytes);
    fail(reason, onDisk);
}

void RecordingWriter::syncAndClose()
{
    // On the disk before the test's information says how many records it holds.
    if (dataFile.isOpen() && fdatasync(dataFile.handle()) != 0 && !hasFailed())
        fail(QStringLiteral("The data file could not be flushed to the disk: %1").arg(QString::fromLocal8Bit(std::strerror(errno))),
            wholeRecordsInFile());
    dataFile.close();
}

qint64 RecordingWriter::wholeRecordsInFile() const
{
    return recordBytes > 0 && dataFile.isOpen() ? dataFile.size() / recordBytes : 0;
}

void RecordingWriter::fail(const QString& reason, qint64 recordsOnDisk)
{
    QMutexLocker lock(&failureMutex);
    failureReason = reason;
    wholeRecords = static_cast<int>(recordsOnDisk);
    failed.store(true, std::memory_order_release);
}

QString RecordingWriter::failure(int* recordsOnDisk) const
{
    QMutexLocker lock(&failureMutex);
    if (recordsOnDisk)
        *recordsOnDisk = wholeRecords;
    return failureReason;
}

void RecordingWriter::post(std::function<void()> task)
{
    thread.start(std::move(task));
}

void RecordingWriter::postWrite(std::function<void()> task)
{
    post([this, task = std::move(task), posted = generation.load()] {
        if (generation.load() == posted)
            task();
    });
}

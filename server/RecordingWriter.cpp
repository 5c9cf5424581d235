#include "RecordingWriter.h"

#include <QDebug>
#include <QMutexLocker>
#include <QtEndian>
#include <algorithm>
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

RecordingWriter::RecordingWriter()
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
    QMutexLocker lock(&failureMutex);
    failed = false;
    failureReason.clear();
    wholeRecords = 0;
}

void RecordingWriter::open(int blockRecords, int valuesPerRecord)
{
    unwritten.reserve(std::max(blockRecords, 1) * valuesPerRecord * qsizetype(sizeof(float)));
    post([this, file = recording.data] {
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
    if (recordValues < 0) {
        // The record's width is known only now; an interrupted recording is read back by it.
        recordValues = static_cast<int>(values.size());
        info.insert(QString::fromLatin1(recordValuesKey), recordValues);
        post([this, path = recording.info, withWidth = info, bytes = qint64(recordValues) * qint64(sizeof(float))] {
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
    // The block goes to the thread whole; the next one is gathered in a buffer of its size, so
    // that adding a record on the data thread never grows it step by step.
    QByteArray block = std::exchange(unwritten, QByteArray());
    unwritten.reserve(block.size());
    post([this, block] { writeBlock(block); });
}

void RecordingWriter::finish()
{
    flush();
    post([this] { dataFile.close(); });
}

void RecordingWriter::discard()
{
    unwritten.clear();
    post([this, recorded = recording] {
        dataFile.close();
        removeTestFile(recorded.data);
        removeTestFile(recorded.info);
    });
}

void RecordingWriter::writeBlock(const QByteArray& block)
{
    // After a failure the test holds the whole records that reached the file, and no part of another.
    if (hasFailed() || writeAll(dataFile, block.constData(), block.size()))
        return;
    const QString reason = QStringLiteral("The data file could not be written: %1").arg(dataFile.errorString());
    const qint64 onDisk = recordBytes > 0 ? dataFile.size() / recordBytes : 0;
    dataFile.resize(onDisk * recordBytes);
    fail(reason, onDisk);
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

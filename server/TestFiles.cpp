#include "TestFiles.h"

#include "JsonText.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <numeric>
#include <sys/stat.h>
#include <system_error>

const char* const recordValuesKey = "RecordValues";
const QFileDevice::Permissions dataFolderPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
const QFileDevice::Permissions testFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
const char* const recordingSuffix = ".recording";
const QStringList forceChannelNames {"FX", "FY", "FZ", "MX", "MY", "MZ"};
const QStringList serverOwnedInfoKeys {QString::fromLatin1(recordValuesKey), "Samples", "ResultsTimestamp", "Date",
    "Result", "Reason", "Sway", "Countermovement", "Rel_Fz", "Rel_Res_I", "TimeToStabilization", "TTS_ML", "TTS_AP",
    "ML_SA", "AP_SA", "RVTTS"};

namespace {

// A damaged "Samples" may not make the reader allocate without bound: beyond the records that the
// file holds, at most this many missing values are padded with zeros, over all rows together.
constexpr qint64 maximumPaddedValues = 1 << 20;

const QString interruptedReason = QStringLiteral("The recording was interrupted before the test completed");

// Moves a file over another in one step, as a rename replaces its target.
bool moveReplacing(const QString& from, const QString& to, QString& error)
{
    std::error_code code;
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), code);
    if (code)
        error = QStringLiteral("%1: %2").arg(QFileInfo(to).fileName(), QString::fromStdString(code.message()));
    return !code;
}

// Completes the information file of a test that never finished as a failed test of the whole
// records on disk; a partial last record is cut off.
void markInterrupted(const TestFilePaths& paths, QVariantMap info)
{
    QString error;
    ensureFileExists(paths.data, error);
    const DataFileLayout layout = dataFileLayoutOf(info);
    const qint64 records = std::min<qint64>(recordsInDataFile(paths.data, layout), INT_MAX);
    if (layout.valuesPerRecord() > 0)
        QFile::resize(paths.data, records * layout.valuesPerRecord() * 4);
    QFile::setPermissions(paths.data, testFilePermissions);
    info.insert(QStringLiteral("Samples"), static_cast<int>(records));
    info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
    info.insert(QStringLiteral("Reason"), interruptedReason);
    if (!writeInfoFileAt(paths.info, info, &error))
        qDebug() << "Could not complete the interrupted test" << paths.info << ":" << error;
}

} // namespace

bool writeAll(QFileDevice& file, const char* data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool openTestFileForWriting(QFileDevice& file, QIODevice::OpenMode mode)
{
    if (!file.open(mode))
        return false;
    // Where the file system keeps no permissions, only the folder's protect the file.
    file.setPermissions(testFilePermissions);
    return true;
}

bool ensureFileExists(const QString& path, QString& error)
{
    QFile file(path);
    if (file.exists())
        return true;
    if (openTestFileForWriting(file, QIODevice::WriteOnly))
        return true;
    error = QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), file.errorString());
    return false;
}

QFileInfoList filesEndingWith(const QString& folder, const QStringList& suffixes)
{
    QStringList filters;
    for (const QString& suffix : suffixes)
        filters.append(QLatin1Char('*') + suffix);
    QFileInfoList files = QDir(folder).entryInfoList(filters, QDir::Files | QDir::Hidden, QDir::Unsorted);
    files.erase(std::remove_if(files.begin(), files.end(),
                    [&](const QFileInfo& file) {
                        return std::none_of(suffixes.begin(), suffixes.end(),
                            [&](const QString& suffix) { return file.fileName().endsWith(suffix); });
                    }),
        files.end());
    return files;
}

QVariantMap readInfoFileAt(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return jsonTextToMap(file.readAll());
}

bool writeInfoFileAt(const QString& path, const QVariantMap& info, QString* error, bool durable)
{
    if (path.isEmpty()) {
        // Its temporary would be named from nothing: a file in the working folder.
        if (error)
            *error = QStringLiteral("No file name");
        return false;
    }
    const QByteArray text = variantToJsonText(info).toUtf8();
    if (durable) {
        // Unbuffered: a buffered save file can commit a short write as if it were whole.
        QSaveFile file(path);
        if (openTestFileForWriting(file, QIODevice::WriteOnly | QIODevice::Unbuffered)
            && writeAll(file, text.constData(), text.size())
            && file.commit())
            return true;
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString written = path + QStringLiteral(".tmp");
    QFile file(written);
    QString reason;
    if (openTestFileForWriting(file, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)
        && writeAll(file, text.constData(), text.size())) {
        file.close();
        if (moveReplacing(written, path, reason))
            return true;
    } else {
        reason = file.errorString();
    }
    QFile::remove(written);
    if (error)
        *error = reason;
    return false;
}

TestFilePaths testFilePathsAt(const QString& base)
{
    return {base + QStringLiteral(".data"), base + QStringLiteral(".info")};
}

TestFilePaths recordingPathsOf(const TestFilePaths& stored)
{
    // Names made from none would be relative: files in the working folder.
    if (stored.data.isEmpty() || stored.info.isEmpty())
        return {};
    const QString suffix = QString::fromLatin1(recordingSuffix);
    return {stored.data + suffix, stored.info + suffix};
}

bool storeRecording(const TestFilePaths& stored, QString& error)
{
    const TestFilePaths recorded = recordingPathsOf(stored);
    // The data first: a crash between the two moves leaves a recording with its results and
    // without its data file, which the recovery at start-up stores.
    if (QFile::exists(recorded.data) && !moveReplacing(recorded.data, stored.data, error))
        return false;
    // The export described the earlier data: gone before the new test's information is in place.
    QFile::remove(stored.data + QStringLiteral(".csv"));
    return moveReplacing(recorded.info, stored.info, error);
}

void discardRecording(const TestFilePaths& stored)
{
    const TestFilePaths recorded = recordingPathsOf(stored);
    QFile::remove(recorded.data);
    QFile::remove(recorded.info);
}

void recoverInterruptedTests(const QString& dataDir)
{
    QDir folder(dataDir);
    const QString suffix = QString::fromLatin1(recordingSuffix);
    const QString infoRecording = QStringLiteral(".info") + suffix;
    for (const QFileInfo& file : filesEndingWith(dataDir, {infoRecording})) {
        const QString name = file.fileName();
        const TestFilePaths stored = testFilePathsAt(folder.filePath(name.chopped(infoRecording.size())));
        const TestFilePaths recorded = recordingPathsOf(stored);
        const QVariantMap info = readInfoFileAt(recorded.info);
        if (!info.contains(QStringLiteral("Result"))) {
            if (QFile::exists(stored.info)) {
                discardRecording(stored);
                qDebug() << "Deleted the interrupted recording of" << stored.info << "- the stored test stays";
                continue;
            }
            markInterrupted(recorded, info);
        }
        QString error;
        if (storeRecording(stored, error))
            qDebug() << "Stored the test that a stop interrupted:" << stored.info;
        else
            qDebug() << "Could not store the interrupted test" << stored.info << ":" << error;
    }
    // Half-written information files of recordings: their recording has the last whole one.
    for (const QFileInfo& file : filesEndingWith(dataDir, {suffix + QStringLiteral(".tmp")}))
        folder.remove(file.fileName());
    const QString dataRecording = QStringLiteral(".data") + suffix;
    for (const QFileInfo& file : filesEndingWith(dataDir, {dataRecording})) {
        const QString name = file.fileName();
        if (!folder.exists(name.chopped(dataRecording.size()) + infoRecording)) {
            folder.remove(name);
            qDebug() << "Deleted a recording without its information file:" << folder.filePath(name);
        }
    }
    for (const QFileInfo& file : filesEndingWith(dataDir, {QStringLiteral(".info")})) {
        const TestFilePaths stored = testFilePathsAt(folder.filePath(file.fileName().chopped(5)));
        const QVariantMap info = readInfoFileAt(stored.info);
        // A file that does not read is left as it is for a person to look at.
        if (!info.isEmpty() && !info.contains(QStringLiteral("Result"))) {
            markInterrupted(stored, info);
            qDebug() << "Completed the interrupted test" << stored.info << "as failed";
        }
    }
}

DataFileLayout dataFileLayoutOf(const QVariantMap& info)
{
    DataFileLayout layout;
    layout.channels = info.value(QStringLiteral("Channels")).toStringList();
    layout.samples = info.value(QStringLiteral("Samples")).toInt();
    layout.recordValues = info.value(QString::fromLatin1(recordValuesKey)).toInt();
    return layout;
}

qint64 recordsInDataFile(const QString& path, const DataFileLayout& layout)
{
    const qint64 recordValues = layout.valuesPerRecord();
    return recordValues > 0 ? QFileInfo(path).size() / (recordValues * 4) : 0;
}

DataFileReader::DataFileReader(const QString& path, const DataFileLayout& layout, bool forceChannelsOnly, int downsample)
    : file(path)
{
    if (forceChannelsOnly) {
        names = forceChannelNames;
        for (const QString& name : forceChannelNames)
            columns.append(static_cast<int>(layout.channels.indexOf(name)));
    } else {
        names = layout.channels;
        for (int column = 0; column < names.size(); ++column)
            columns.append(column);
    }
    recordBytes = layout.valuesPerRecord() * 4;
    const bool opened = file.open(QIODevice::ReadOnly);
    recordsInFile = opened && recordBytes > 0 ? file.size() / recordBytes : 0;
    const qint64 paddedRecords = maximumPaddedValues / std::max<qint64>(names.size(), 1);
    samples = std::min<qint64>(std::max(layout.samples, 0), recordsInFile + paddedRecords);
    group = std::max(downsample, 1);
    rowLength = (samples + group - 1) / group;
}

void DataFileReader::cutAtEndOfFile()
{
    samples = std::min(samples, recordsInFile);
    rowLength = (samples + group - 1) / group;
}

bool DataFileReader::readsFileAt(const QString& path) const
{
    struct stat opened {};
    struct stat atPath {};
    return file.isOpen() && fstat(file.handle(), &opened) == 0
        && stat(QFile::encodeName(path).constData(), &atPath) == 0 && opened.st_dev == atPath.st_dev
        && opened.st_ino == atPath.st_ino;
}

qint64 DataFileReader::loadRecords(qint64 first, qint64 count)
{
    const qint64 inFile = std::min(count, recordsInFile - first);
    if (inFile <= 0)
        return 0;
    // Only records that the file really holds are read, so the buffer is never larger than it.
    if (buffer.size() < inFile * recordBytes)
        buffer.resize(inFile * recordBytes);
    if (file.pos() != first * recordBytes && !file.seek(first * recordBytes))
        return 0;
    return std::max<qint64>(file.read(buffer.data(), inFile * recordBytes), 0);
}

void DataFileReader::read(qint64 first, qint64 count, const QVector<int>& rows, QVector<QVector<float>>& out)
{
    // Nothing comes before the first value: a window that begins before it begins there, and no
    // record before the file's start is ever read.
    if (first < 0) {
        count += first;
        first = 0;
    }
    count = std::max<qint64>(std::min(count, rowLength - first), 0);
    out.resize(rows.size());
    for (QVector<float>& values : out)
        values.reserve(values.size() + count);
    // About 256 KiB of records a read.
    const qint64 blockRecords = std::max<qint64>(1, (256 * 1024) / std::max<qint64>(recordBytes, 1));
    const qint64 endRecord = std::min(samples, (first + count) * group);
    QVector<double> sums(rows.size(), 0.0);
    qint64 inGroup = 0;
    const auto closeGroup = [&] {
        for (int i = 0; i < rows.size(); ++i) {
            out[i].append(static_cast<float>(sums[i] / static_cast<double>(inGroup)));
            sums[i] = 0.0;
        }
        inGroup = 0;
    };
    for (qint64 record = first * group; record < endRecord;) {
        const qint64 block = std::min(endRecord - record, blockRecords);
        const qint64 got = loadRecords(record, block);
        for (qint64 r = 0; r < block; ++r) {
            // A value whose bytes were not read counts as 0.
            const qint64 available = std::min(got - r * recordBytes, recordBytes);
            for (int i = 0; i < rows.size(); ++i) {
                const int column = columns[rows[i]];
                float value = 0.0f;
                if (column >= 0 && (qint64(column) + 1) * 4 <= available)
                    value = qFromLittleEndian<float>(buffer.constData() + r * recordBytes + qint64(column) * 4);
                if (group == 1)
                    out[i].append(value);
                else
                    sums[i] += value;
            }
            if (group > 1 && ++inGroup == group)
                closeGroup();
        }
        record += block;
    }
    if (inGroup > 0)
        closeGroup();
}

QVector<QVector<float>> readDataFile(const QString& path, DataFileLayout& layout, bool forceChannelsOnly, int downsample)
{
    DataFileReader reader(path, layout, forceChannelsOnly, downsample);
    QVector<int> allRows(reader.rowNames().size());
    std::iota(allRows.begin(), allRows.end(), 0);
    QVector<QVector<float>> rows;
    reader.read(0, reader.valuesPerRow(), allRows, rows);
    layout.channels = reader.rowNames();
    return rows;
}

/*
 * Keeps a test's files in the data folder, each reached by name through an OwnedFolder, and reads
 * its data file. A recording is written under the .recording names, then storeRecording moves the
 * data file and the information file over the stored ones. recoverInterruptedTests applies the
 * same moves, deletions and completions to what a stop left, and ends by flushing the folder.
 * Information files are read and replaced whole as JSON. DataFileReader reads the data file's
 * little-endian float records in blocks into rows, averaging groups of records, and readDataFile
 * is its one-shot form.
 */
#include "TestFiles.h"

#include "JsonText.h"
#include "LogText.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

const char* const recordValuesKey = "RecordValues";
const char* const recordingSuffix = ".recording";
// This order sets the rows that a force-only reader gives.
const QStringList forceChannelNames {"FX", "FY", "FZ", "MX", "MY", "MZ"};
const QStringList serverOwnedInfoKeys {QString::fromLatin1(recordValuesKey), "Samples", "ResultsTimestamp", "Date",
    "Result", "Reason", "Sway", "Countermovement", "Rel_Fz", "Rel_Res_I", "TimeToStabilization", "TTS_ML", "TTS_AP",
    "ML_SA", "AP_SA", "RVTTS"};

namespace {

// A damaged "Samples" may not make the reader allocate without bound: beyond the records that the
// file holds, at most this many missing values are padded with zeros, over all rows together.
constexpr qint64 maximumPaddedValues = 1 << 20;

// The Reason written into each test completed as interrupted.
const QString interruptedReason = QStringLiteral("The recording was interrupted before the test completed");

// Text from the system, such as reasons and paths, decoded in the local 8-bit encoding, with its
// length taken from the string.
QString systemText(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

void logLeftAsItIs(const std::string& reason)
{
    qDebug().noquote() << "Left as it is:" << escapedForLog(reason);
}

// Milliseconds from seconds and nanoseconds, with the rest truncated: 10 s and 999999999 ns give
// 10999 ms.
QDateTime lastModifiedIn(const struct stat& status)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
}

// True when the folder has an entry of that name.
bool entryExists(const TestFile& file)
{
    struct stat status {};
    return file.folder->entryStatus(file.systemName(), status);
}

// Moves a file over another in one step, as a rename replaces its target.
bool moveReplacing(const TestFile& from, const TestFile& to, QString& error)
{
    std::string reason;
    if (from.folder->rename(from.systemName(), to.systemName(), reason))
        return true;
    // On failure the folder's reason for the failed rename is decoded into error.
    error = systemText(reason);
    return false;
}

// Gives one of this user's regular files the test files' mode; anything else is named and left.
bool ownTestFile(const TestFile& file)
{
    std::string reason;
    if (file.folder->setFileMode(file.systemName(), testFileMode, reason))
        return true;
    logLeftAsItIs(reason);
    return false;
}

// Completes the information file of a test that never finished as a failed test of the whole
// records on disk; a partial last record is cut off. False when its data file is not this user's
// own regular file, which is then left as it is.
bool markInterrupted(const TestFilePaths& paths, QVariantMap info)
{
    std::string reason;
    // Opened with no flags and creation allowed, as ensureFileExists does, so a missing data file
    // is made empty and the test is completed with 0 samples.
    const int data = paths.data.folder->openForWriting(paths.data.systemName(), 0, true, testFileMode, reason);
    if (data < 0) {
        logLeftAsItIs(reason);
        return false;
    }
    const DataFileLayout layout = dataFileLayoutOf(info);
    struct stat status {};
    qint64 records = 0;
    // With six values per record, records are 24 bytes, so a 100-byte file holds 4 records and is
    // cut to 96 bytes. Records are capped at INT_MAX because Samples is stored as an int.
    if (fstat(data, &status) == 0 && layout.valuesPerRecord() > 0) {
        records = std::min<qint64>(recordsInDataFile(status.st_size, layout), INT_MAX);
        ftruncate(data, records * layout.valuesPerRecord() * 4);
    }
    // On the disk before the information file that counts its records.
    if (fdatasync(data) != 0)
        qDebug() << "Could not flush the interrupted test's data file" << paths.data << ":" << std::strerror(errno);
    close(data);
    // Samples counts the whole records kept, so a reader finds all of them in the file.
    info.insert(QStringLiteral("Samples"), static_cast<int>(records));
    info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
    info.insert(QStringLiteral("Reason"), interruptedReason);
    QString error;
    if (!writeInfoFileAt(paths.info, info, &error))
        qDebug() << "Could not complete the interrupted test" << paths.info << ":" << error;
    // True once the data file was opened, even when the information file could not be written;
    // that failure is only logged.
    return true;
}

// Temporaries of this server: every one carries the temporary mark; older versions left
// "ID.info.recording.tmp", and the six random letters of a save file after "ID.data.csv.",
// "ID.info.recording." or "ID.info.". No test file ends like these.
bool isTemporary(const std::string& entry)
{
    // Names that the folder marks as temporary come first; the rest are matched on the decoded
    // name.
    if (talvon::OwnedFolder::isTemporaryName(entry))
        return true;
    static const QRegularExpression saveFileLeftover(
        QStringLiteral("\\.(data\\.csv|info\\.recording|info)\\.[A-Za-z0-9]{6}$"));
    const QString name = QFile::decodeName(QByteArray::fromStdString(entry));
    return name.endsWith(QLatin1String(recordingSuffix) + QStringLiteral(".tmp")) || saveFileLeftover.match(name).hasMatch();
}

void removeTemporaries(const talvon::OwnedFolder& folder)
{
    for (const std::string& entry : folder.entryNames()) {
        struct stat status {};
        // Directories are never removed, even with a temporary's name, and a deletion is logged
        // only when it succeeded.
        if (isTemporary(entry) && folder.entryStatus(entry, status) && !S_ISDIR(status.st_mode) && folder.remove(entry))
            qDebug().noquote() << "Deleted a temporary that a stop left:" << escapedForLog(folder.pathOf(entry));
    }
}

} // namespace

QString TestFile::path() const
{
    // Without a folder only the name is shown.
    return folder ? systemText(folder->pathOf(systemName())) : name;
}

std::string TestFile::systemName() const
{
    // The name in the system's file-name encoding, as the folder's calls take it.
    return QFile::encodeName(name).toStdString();
}

TestFile TestFile::withSuffix(const QString& suffix) const
{
    // A null file stays null, so a suffix never makes a name out of nothing.
    return isNull() ? TestFile() : TestFile {folder, name + suffix};
}

QDebug operator<<(QDebug debug, const TestFile& file)
{
    return debug << file.path();
}

bool writeAll(QFileDevice& file, const char* data, qint64 size)
{
    // A short write advances the pointer and retries the rest; a write of zero or fewer bytes ends
    // with false.
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool openTestFileForWriting(QFile& file, const TestFile& at, QIODevice::OpenMode mode, QString& error)
{
    if (at.isNull()) {
        error = QStringLiteral("No file name");
        return false;
    }
    int flags = 0;
    // ReadOnly in the mode asks for read and write, as ReadWrite does; Truncate and Append map to
    // their own open flags.
    if (mode.testFlag(QIODevice::ReadOnly))
        flags |= O_RDWR;
    if (mode.testFlag(QIODevice::Truncate))
        flags |= O_TRUNC;
    if (mode.testFlag(QIODevice::Append))
        flags |= O_APPEND;
    std::string reason;
    const int descriptor = at.folder->openForWriting(at.systemName(), flags, true, testFileMode, reason);
    if (descriptor < 0) {
        error = systemText(reason);
        return false;
    }
    // Truncated already, after the checks.
    if (file.open(descriptor, mode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle))
        return true;
    error = file.errorString();
    // The descriptor is closed here because QFile could not take it.
    close(descriptor);
    return false;
}

bool ensureFileExists(const TestFile& file, QString& error)
{
    if (file.isNull()) {
        error = QStringLiteral("No file name");
        return false;
    }
    std::string reason;
    // Opened and closed at once: only the file's existence is wanted.
    const int descriptor = file.folder->openForWriting(file.systemName(), 0, true, testFileMode, reason);
    if (descriptor < 0) {
        error = systemText(reason);
        return false;
    }
    close(descriptor);
    return true;
}

QVector<FolderFile> filesEndingWith(const talvon::OwnedFolder& folder, const QStringList& suffixes)
{
    QVector<FolderFile> files;
    for (const std::string& entry : folder.entryNames()) {
        // Names are decoded from the system's encoding before the suffix test. Only entries whose
        // status shows a regular file are kept, each with its modification time.
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry));
        struct stat status {};
        if (std::any_of(suffixes.begin(), suffixes.end(), [&](const QString& suffix) { return name.endsWith(suffix); })
            && folder.entryStatus(entry, status) && S_ISREG(status.st_mode))
            files.append({name, lastModifiedIn(status)});
    }
    return files;
}

QDateTime lastModifiedOf(const TestFile& file)
{
    struct stat status {};
    // A null file or a missing entry gives an invalid time.
    if (file.isNull() || !file.folder->entryStatus(file.systemName(), status))
        return {};
    return lastModifiedIn(status);
}

QVariantMap readInfoFileAt(const TestFile& info)
{
    if (info.isNull())
        return {};
    std::string reason;
    const int descriptor = info.folder->openForReading(info.systemName(), reason);
    // Every failure gives an empty map, from a missing name to a file QFile cannot open;
    // recoverInterruptedTests reads an empty map as a file that did not read.
    if (descriptor < 0)
        return {};
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        close(descriptor);
        return {};
    }
    return jsonTextToMap(file.readAll());
}

bool writeInfoFileAt(const TestFile& file, const QVariantMap& info, QString* error, bool durable)
{
    if (file.isNull()) {
        if (error)
            *error = QStringLiteral("No file name");
        return false;
    }
    const QByteArray text = variantToJsonText(info).toUtf8();
    std::string reason;
    // The folder writes the text with the test mode in place of the old contents, and durable is
    // passed on.
    if (file.folder->replaceContents(file.systemName(), text.constData(), static_cast<std::size_t>(text.size()),
            testFileMode, durable, reason))
        return true;
    if (error)
        *error = systemText(reason);
    return false;
}

TestFilePaths testFilePathsAt(std::shared_ptr<const talvon::OwnedFolder> folder, const QString& baseName)
{
    // No folder or an empty base name gives null paths, which the writing functions here refuse.
    // Otherwise base name T1 gives T1.data and T1.info.
    if (!folder || baseName.isEmpty())
        return {};
    return {TestFile {folder, baseName + QStringLiteral(".data")}, TestFile {folder, baseName + QStringLiteral(".info")}};
}

TestFilePaths recordingPathsOf(const TestFilePaths& stored)
{
    const QString suffix = QString::fromLatin1(recordingSuffix);
    // T1.data and T1.info give T1.data.recording and T1.info.recording; null paths stay null.
    return {stored.data.withSuffix(suffix), stored.info.withSuffix(suffix)};
}

bool storeRecording(const TestFilePaths& stored, QString& error)
{
    if (stored.data.isNull() || stored.info.isNull()) {
        error = QStringLiteral("No file name");
        return false;
    }
    const TestFilePaths recorded = recordingPathsOf(stored);
    // The data first: a crash between the two moves leaves a recording with its results and
    // without its data file, which the recovery at start-up stores.
    if (entryExists(recorded.data) && !moveReplacing(recorded.data, stored.data, error))
        return false;
    // The export described the earlier data: gone before the new test's information is in place.
    stored.data.folder->remove(stored.data.withSuffix(QStringLiteral(".csv")).systemName());
    // Moving the information file last puts the new test in place only after its data.
    return moveReplacing(recorded.info, stored.info, error);
}

void discardRecording(const TestFilePaths& stored)
{
    const TestFilePaths recorded = recordingPathsOf(stored);
    removeTestFile(recorded.data);
    removeTestFile(recorded.info);
}

void removeTestFile(const TestFile& file)
{
    // Null files are skipped, and the removal's result is not reported.
    if (!file.isNull())
        file.folder->remove(file.systemName());
}

void recoverInterruptedTests(const std::shared_ptr<const talvon::OwnedFolder>& folder)
{
    // Nothing is done without an opened folder.
    if (!folder || !folder->isOpen())
        return;
    // Temporaries go before any test file is looked at.
    removeTemporaries(*folder);
    const QString suffix = QString::fromLatin1(recordingSuffix);
    const QString infoRecording = QStringLiteral(".info") + suffix;
    // Each information file still being recorded: T1.info.recording gives the base name T1.
    for (const FolderFile& file : filesEndingWith(*folder, {infoRecording})) {
        const TestFilePaths stored = testFilePathsAt(folder, file.name.chopped(infoRecording.size()));
        const TestFilePaths recorded = recordingPathsOf(stored);
        // Only this user's own files are moved into place.
        if (!ownTestFile(recorded.info) || (entryExists(recorded.data) && !ownTestFile(recorded.data)))
            continue;
        const QVariantMap info = readInfoFileAt(recorded.info);
        // Without Result the recording never finished. A stored test of the same ID wins;
        // otherwise the recording is completed as failed and then stored like one that finished.
        if (!info.contains(QStringLiteral("Result"))) {
            if (entryExists(stored.info)) {
                discardRecording(stored);
                qDebug() << "Deleted the interrupted recording of" << stored.info << "- the stored test stays";
                continue;
            }
            if (!markInterrupted(recorded, info))
                continue;
        }
        QString error;
        if (storeRecording(stored, error))
            qDebug() << "Stored the test that a stop interrupted:" << stored.info;
        else
            qDebug() << "Could not store the interrupted test" << stored.info << ":" << error;
    }
    const QString dataRecording = QStringLiteral(".data") + suffix;
    // After the first pass, a data recording whose information recording is gone has nothing left
    // to complete it, for example T1.data.recording without T1.info.recording.
    for (const FolderFile& file : filesEndingWith(*folder, {dataRecording})) {
        const TestFile orphan {folder, file.name};
        if (!entryExists(TestFile {folder, file.name.chopped(dataRecording.size()) + infoRecording})
            && folder->remove(orphan.systemName()))
            qDebug() << "Deleted a recording without its information file:" << orphan;
    }
    for (const FolderFile& file : filesEndingWith(*folder, {QStringLiteral(".info")})) {
        // chopped(5) drops ".info", so T1.info gives the paths of T1.
        const TestFilePaths stored = testFilePathsAt(folder, file.name.chopped(5));
        const QVariantMap info = readInfoFileAt(stored.info);
        // A file that does not read is left as it is for a person to look at.
        if (!info.isEmpty() && !info.contains(QStringLiteral("Result")) && markInterrupted(stored, info))
            qDebug() << "Completed the interrupted test" << stored.info << "as failed";
    }
    // Files that an earlier version or another program left open to others.
    for (const FolderFile& file : filesEndingWith(*folder, {QStringLiteral(".info"), QStringLiteral(".data"), QStringLiteral(".csv")}))
        ownTestFile(TestFile {folder, file.name});
    // The renames and deletions above last a power cut only now.
    std::string reason;
    if (!folder->flush(reason))
        qDebug().noquote() << "The data folder could not be flushed to the disk:" << escapedForLog(reason);
}

DataFileLayout dataFileLayoutOf(const QVariantMap& info)
{
    // A missing key reads as 0 or an empty list. Zero values per record then falls back to the
    // channel count.
    DataFileLayout layout;
    layout.channels = info.value(QStringLiteral("Channels")).toStringList();
    layout.samples = info.value(QStringLiteral("Samples")).toInt();
    layout.recordValues = info.value(QString::fromLatin1(recordValuesKey)).toInt();
    return layout;
}

qint64 recordsInDataFile(qint64 fileBytes, const DataFileLayout& layout)
{
    // With six values per record, records are 24 bytes, so 100 bytes hold 4 whole records; a
    // layout with no values gives 0.
    const qint64 recordValues = layout.valuesPerRecord();
    return recordValues > 0 ? fileBytes / (recordValues * 4) : 0;
}

DataFileReader::DataFileReader(const TestFile& data, const DataFileLayout& layout, bool forceChannelsOnly, int downsample)
{
    // Each force row takes its channel's column among the stored names. A missing channel gets -1,
    // which read turns into zeros.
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
    std::string reason;
    const int descriptor = data.isNull() ? -1 : data.folder->openForReading(data.systemName(), reason);
    // A null file or a failed open leaves recordsInFile at 0, so every value reads as 0.
    const bool opened = descriptor >= 0 && file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (descriptor >= 0 && !opened)
        close(descriptor);
    recordsInFile = opened && recordBytes > 0 ? file.size() / recordBytes : 0;
    // With six rows the padding is 1048576 / 6 = 174762 records, so a Samples of two billion over
    // a file of 1000 records gives 175762 samples.
    const qint64 paddedRecords = maximumPaddedValues / std::max<qint64>(names.size(), 1);
    samples = std::min<qint64>(std::max(layout.samples, 0), recordsInFile + paddedRecords);
    group = std::max(downsample, 1);
    // The row length rounds up: 10 samples in groups of 3 give 4 values a row.
    rowLength = (samples + group - 1) / group;
}

void DataFileReader::cutAtEndOfFile()
{
    // The padding is dropped, and the row length follows.
    samples = std::min(samples, recordsInFile);
    rowLength = (samples + group - 1) / group;
}

bool DataFileReader::readsFileAt(const TestFile& data) const
{
    struct stat opened {};
    struct stat atName {};
    // If the name leads to the same device and inode as the open descriptor, the file was neither
    // replaced nor deleted; a rename over the name brings a new inode.
    return file.isOpen() && !data.isNull() && fstat(file.handle(), &opened) == 0
        && data.folder->entryStatus(data.systemName(), atName) && opened.st_dev == atName.st_dev
        && opened.st_ino == atName.st_ino;
}

qint64 DataFileReader::loadRecords(qint64 first, qint64 count)
{
    // For a first record at or beyond recordsInFile nothing is loaded and 0 is returned.
    const qint64 inFile = std::min(count, recordsInFile - first);
    if (inFile <= 0)
        return 0;
    // Only records that the file really holds are read, so the buffer is never larger than it.
    if (buffer.size() < inFile * recordBytes)
        buffer.resize(inFile * recordBytes);
    // Seeks only when the file is not already there, so consecutive blocks read straight on.
    if (file.pos() != first * recordBytes && !file.seek(first * recordBytes))
        return 0;
    // A failed read counts as 0 bytes.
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
    // For example, first -3 and count 10 become first 0 and count 7, which is then cut at the row
    // length.
    count = std::max<qint64>(std::min(count, rowLength - first), 0);
    out.resize(rows.size());
    // Values are appended to what out already holds.
    for (QVector<float>& values : out)
        values.reserve(values.size() + count);
    // About 256 KiB of records a read.
    const qint64 blockRecords = std::max<qint64>(1, (256 * 1024) / std::max<qint64>(recordBytes, 1));
    // Row value number first starts at record first times group, and a trailing group past samples
    // is cut at samples.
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
    // Groups stay aligned with row positions because the window starts at a group's first record;
    // inGroup and sums carry across blocks.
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
            // With group 3 and samples 10, groups close after records 3, 6 and 9; the tenth record
            // forms the last group, averaged over one record by the final closeGroup.
            if (group > 1 && ++inGroup == group)
                closeGroup();
        }
        record += block;
    }
    if (inGroup > 0)
        closeGroup();
}

QVector<QVector<float>> readDataFile(const TestFile& data, DataFileLayout& layout, bool forceChannelsOnly, int downsample)
{
    DataFileReader reader(data, layout, forceChannelsOnly, downsample);
    // Indexes 0 to the row count minus one, so every row is read.
    QVector<int> allRows(reader.rowNames().size());
    std::iota(allRows.begin(), allRows.end(), 0);
    QVector<QVector<float>> rows;
    reader.read(0, reader.valuesPerRow(), allRows, rows);
    // channels becomes the force names or the stored names, whichever rows were read.
    layout.channels = reader.rowNames();
    return rows;
}

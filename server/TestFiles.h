#pragma once
// The two files of a test: the data file (records of single-precision channel values, little
// endian, no header) and the information file (one JSON object, UTF-8).

#include "OwnedFolder.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <memory>
#include <string>

// Key of the information file that records how many values each record of the data file holds
// (every channel of every plate; "Channels" names the first plate's only).
extern const char* const recordValuesKey;

// The six force and moment channels, FX to MZ.
extern const QStringList forceChannelNames;

// Keys of the information file that only the server writes: the data file's layout, the sample
// count, the state and the results. A request cannot bring them in.
extern const QStringList serverOwnedInfoKeys;

// Stored tests are the subjects' data: other users get no permissions on the data folder and its
// files; the group may read them.
constexpr mode_t dataFolderMode = 0750;
constexpr mode_t testFileMode = 0640;

// A file of the data folder, reached from the opened folder by its name, never by a path: the
// folder may belong to an account that can plant links in it.
struct TestFile {
    std::shared_ptr<const talvon::OwnedFolder> folder;
    QString name;

    bool isNull() const { return !folder || name.isEmpty(); }
    // For messages.
    QString path() const;
    std::string systemName() const;
    TestFile withSuffix(const QString& suffix) const;
};
QDebug operator<<(QDebug debug, const TestFile& file);

// Opens a file of the data folder for writing, made when missing, with the test files' mode, also
// one that existed with another; only a regular file of this user's with one link. False with the
// reason in error.
bool openTestFileForWriting(QFile& file, const TestFile& at, QIODevice::OpenMode mode, QString& error);

// A missing or unreadable file gives an empty map.
QVariantMap readInfoFileAt(const TestFile& file);
// Replaces the file with the map's JSON text, atomically: until the new text is complete the old
// one stays. Durable: on the disk before it replaces the old text, so that even a power cut leaves
// one of the two; otherwise only a crash of this process is covered, which waits for no disk.
// False with the system's reason in error when it could not.
bool writeInfoFileAt(const TestFile& file, const QVariantMap& info, QString* error = nullptr, bool durable = true);

// The two files of a test.
struct TestFilePaths {
    TestFile data;
    TestFile info;
};

// The data file and the information file of a test's base name in the data folder.
TestFilePaths testFilePathsAt(std::shared_ptr<const talvon::OwnedFolder> folder, const QString& baseName);

// A test records under these names beside its stored files, which stay untouched until the new
// test completes. No stored file name ends like them. No paths give none.
TestFilePaths recordingPathsOf(const TestFilePaths& stored);
extern const char* const recordingSuffix;

// Writes all bytes, retrying short writes, so that a failure ends with the system's reason.
bool writeAll(QFileDevice& file, const char* data, qint64 size);
// Creates an empty file unless there is one; false with the reason in error when it cannot.
bool ensureFileExists(const TestFile& file, QString& error);

// Makes the recorded files the stored test, replacing an earlier test of the same ID (and its
// export, which described the earlier data). False with the reason in error when a file could
// not be moved. Renames only: the recorded files are on the disk before, and the caller flushes
// the folder after, so that a power cut leaves the earlier test or the new one whole.
bool storeRecording(const TestFilePaths& stored, QString& error);
// Deletes the recorded files; the stored test stays as it was.
void discardRecording(const TestFilePaths& stored);
// Deletes a file (a link itself, never what it leads to).
void removeTestFile(const TestFile& file);

// Finishes what a crash or kill left in the data folder: a recording that had its results is
// stored; an interrupted recording of an ID that has a stored test is deleted; one of a new ID,
// and a stored information file without "Result", become a failed test of the records on disk.
// Every temporary goes, and the stored files get the test files' mode. Only this user's regular
// files are changed; anything else is left as it is, with a line that names it.
void recoverInterruptedTests(const std::shared_ptr<const talvon::OwnedFolder>& folder);

struct DataFileLayout {
    QStringList channels;  // in: the stored names; the rows' names after reading
    int samples = 0;       // records the test recorded
    int recordValues = 0;  // values per record; 0 or less: one per stored name

    qint64 valuesPerRecord() const { return recordValues > 0 ? recordValues : channels.size(); }
};

// The layout an information file records for its data file.
DataFileLayout dataFileLayoutOf(const QVariantMap& info);

// A regular file of a folder as its listing found it.
struct FolderFile {
    QString name;
    QDateTime lastModified;
};
// The regular files of a folder (no links) whose names end with one of the suffixes, in exactly
// that case; hidden files too, as a test ID may begin with a dot.
QVector<FolderFile> filesEndingWith(const talvon::OwnedFolder& folder, const QStringList& suffixes);
// The entry's own last-modification time; invalid when there is none.
QDateTime lastModifiedOf(const TestFile& file);

// How many whole records a data file of that many bytes holds for the layout.
qint64 recordsInDataFile(qint64 fileBytes, const DataFileLayout& layout);

// The rows of a data file, read in windows so that a recording of any length needs only a small
// buffer: the six force and moment channels (a missing one gives zeros) or one row per stored name,
// each value averaged over a group of `downsample` records (the last group over what it holds).
// Records the file lacks read as zeros; nothing past its end is read, and no buffer is larger than
// the file.
class DataFileReader
{
public:
    DataFileReader(const TestFile& data, const DataFileLayout& layout, bool forceChannelsOnly, int downsample);

    const QStringList& rowNames() const { return names; }
    qint64 valuesPerRow() const { return rowLength; }

    // Gives only the records that the file holds, no zeros for missing ones: what a client is
    // sent is what was recorded.
    void cutAtEndOfFile();
    // Whether the file of that name is still the one this reads (not replaced or deleted since).
    bool readsFileAt(const TestFile& data) const;

    // Appends values [first, first + count) of the given rows (indexes into rowNames) to out, one
    // vector per given row; a window beyond the row's end is cut at it.
    void read(qint64 first, qint64 count, const QVector<int>& rows, QVector<QVector<float>>& out);

private:
    // Reads records [first, first + count) into the buffer; returns the bytes read.
    qint64 loadRecords(qint64 first, qint64 count);

    QFile file;
    QStringList names;
    QVector<int> columns;
    qint64 recordBytes = 0;
    qint64 recordsInFile = 0;
    qint64 samples = 0;
    qint64 group = 1;
    qint64 rowLength = 0;
    QByteArray buffer;
};

// All rows of a data file at once; layout.channels becomes the rows' names.
QVector<QVector<float>> readDataFile(const TestFile& data, DataFileLayout& layout, bool forceChannelsOnly, int downsample);

#pragma once
// The two files of a test: the data file (records of single-precision channel values, little
// endian, no header) and the information file (one JSON object, UTF-8).

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

// Key of the information file that records how many values each record of the data file holds
// (every channel of every plate; "Channels" names the first plate's only).
extern const char* const recordValuesKey;

// The six force and moment channels, FX to MZ.
extern const QStringList forceChannelNames;

// A missing or unreadable file gives an empty map.
QVariantMap readInfoFileAt(const QString& path);
// Replaces the file with the map's JSON text.
void writeInfoFileAt(const QString& path, const QVariantMap& info);

struct DataFileLayout {
    QStringList channels;  // in: the stored names; the rows' names after reading
    int samples = 0;       // records the test recorded
    int recordValues = 0;  // values per record; 0 or less: one per stored name
};

// The layout an information file records for its data file.
DataFileLayout dataFileLayoutOf(const QVariantMap& info);

// The rows of a data file: the six force and moment channels (a missing one gives zeros) or one
// row per stored name, each averaged over groups of `downsample` records. Records the file lacks
// read as zeros; nothing past its end is read.
QVector<QVector<float>> readDataFile(const QString& path, DataFileLayout& layout, bool forceChannelsOnly, int downsample);

#include "TestFiles.h"

#include "JsonText.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cstring>

const char* const recordValuesKey = "RecordValues";
const QStringList forceChannelNames {"FX", "FY", "FZ", "MX", "MY", "MZ"};

namespace {

// A damaged "Samples" may not make the reader allocate without bound: beyond the records that the
// file holds, at most this many missing records are padded with zeros.
constexpr qint64 maximumPaddedRecords = 1000000;

} // namespace

QVariantMap readInfoFileAt(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return jsonTextToMap(QString::fromUtf8(file.readAll()));
}

void writeInfoFileAt(const QString& path, const QVariantMap& info)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        file.write(variantToJsonText(info).toUtf8());
}

DataFileLayout dataFileLayoutOf(const QVariantMap& info)
{
    DataFileLayout layout;
    layout.channels = info.value(QStringLiteral("Channels")).toStringList();
    layout.samples = info.value(QStringLiteral("Samples")).toInt();
    layout.recordValues = info.value(QString::fromLatin1(recordValuesKey)).toInt();
    return layout;
}

QVector<QVector<float>> readDataFile(const QString& path, DataFileLayout& layout, bool forceChannelsOnly, int downsample)
{
    QStringList rowNames;
    QVector<int> columns;
    if (forceChannelsOnly) {
        rowNames = forceChannelNames;
        for (const QString& name : forceChannelNames)
            columns.append(static_cast<int>(layout.channels.indexOf(name)));
    } else {
        rowNames = layout.channels;
        for (int column = 0; column < rowNames.size(); ++column)
            columns.append(column);
    }
    const qint64 recordValues = layout.recordValues > 0 ? layout.recordValues : layout.channels.size();
    const qint64 recordBytes = recordValues * 4;

    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    const qint64 recordsInFile = opened && recordBytes > 0 ? file.size() / recordBytes : 0;
    const qint64 samples = std::min<qint64>(std::max(layout.samples, 0), recordsInFile + maximumPaddedRecords);
    const qint64 group = std::max(downsample, 1);
    const qint64 valuesPerRow = (samples + group - 1) / group;

    QVector<QVector<float>> rows(rowNames.size(), QVector<float>(valuesPerRow, 0.0f));
    QVector<double> sums(rowNames.size(), 0.0);
    QByteArray record(recordBytes, '\0');
    qint64 position = 0;
    qint64 inGroup = 0;
    const auto closeGroup = [&] {
        for (int row = 0; row < rows.size(); ++row) {
            rows[row][position] = static_cast<float>(sums[row] / static_cast<double>(inGroup));
            sums[row] = 0.0;
        }
        ++position;
        inGroup = 0;
    };
    for (qint64 index = 0; index < samples; ++index) {
        const qint64 got = index < recordsInFile ? file.read(record.data(), recordBytes) : 0;
        for (int row = 0; row < rows.size(); ++row) {
            const int column = columns[row];
            float value = 0.0f;
            if (column >= 0 && (column + 1) * 4 <= got)
                value = qFromLittleEndian<float>(record.constData() + column * 4);
            if (group == 1)
                rows[row][position] = value;
            else
                sums[row] += value;
        }
        if (group == 1) {
            ++position;
        } else if (++inGroup == group) {
            closeGroup();
        }
    }
    if (inGroup > 0)
        closeGroup();
    layout.channels = rowNames;
    return rows;
}

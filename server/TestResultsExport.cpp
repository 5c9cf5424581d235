#include "TestResultsExport.h"

#include "FixedNumber.h"
#include "TestFiles.h"

#include <QSaveFile>
#include <numeric>

void writeResultsExport(const QString& path, DataFileReader& reader)
{
    constexpr qint64 windowValues = 16384;
    // Unbuffered: each window is one write, checked (a buffered save file may commit a short write).
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    QByteArray text = reader.rowNames().join(QLatin1Char(',')).toLatin1() + '\n';
    QVector<int> rows(reader.rowNames().size());
    std::iota(rows.begin(), rows.end(), 0);
    const qint64 length = rows.isEmpty() ? 0 : reader.valuesPerRow();
    for (qint64 first = 0; first < length; first += windowValues) {
        QVector<QVector<float>> values;
        reader.read(first, windowValues, rows, values);
        for (qsizetype i = 0; i < values.first().size(); ++i) {
            for (qsizetype row = 0; row < values.size(); ++row) {
                if (row > 0)
                    text += ',';
                appendFixedNumber(text, values[row][i], 10);
            }
            text += '\n';
        }
        if (!writeAll(file, text.constData(), text.size()))
            return;
        text.clear();
    }
    if (writeAll(file, text.constData(), text.size()))
        file.commit();
}

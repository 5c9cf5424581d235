/*
 * Writes a CSV export of every row the reader holds: a header of row names, then one line per
 * value position across all rows. Values are read a window of positions at a time, and each
 * window's text is written and dropped before the next.
 */
#include "TestResultsExport.h"

#include "FixedNumber.h"
#include "TestFiles.h"

#include <QFileDevice>
#include <numeric>

bool writeResultsExport(QFileDevice& file, DataFileReader& reader)
{
    // Positions per read. For example, 40000 positions read at 0, 16384 and 32768 and write three
    // times, the last holding 7232 lines.
    constexpr qint64 windowValues = 16384;
    QByteArray text = reader.rowNames().join(QLatin1Char(',')).toLatin1() + '\n';
    QVector<int> rows(reader.rowNames().size());
    std::iota(rows.begin(), rows.end(), 0);
    // With no rows the loop is skipped, so only the final write runs and the file holds just the
    // header line.
    const qint64 length = rows.isEmpty() ? 0 : reader.valuesPerRow();
    for (qint64 first = 0; first < length; first += windowValues) {
        QVector<QVector<float>> values;
        reader.read(first, windowValues, rows, values);
        // The reader gives one vector per row, so positions are the outer loop and rows the inner.
        // That turns each row into a column.
        for (qsizetype i = 0; i < values.first().size(); ++i) {
            for (qsizetype row = 0; row < values.size(); ++row) {
                if (row > 0)
                    text += ',';
                appendFixedNumber(text, values[row][i], 10);
            }
            text += '\n';
        }
        // The header goes out with the first window. After each write the buffer is emptied, so
        // memory stays at one window's text.
        if (!writeAll(file, text.constData(), text.size()))
            return false;
        text.clear();
    }
    return writeAll(file, text.constData(), text.size());
}

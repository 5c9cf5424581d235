#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// Writes the comma-separated export of a test's rows: a header of the row names, then one line
// per sample with every row's value in fixed notation with ten decimals.
void writeResultsExport(const QString& path, const QStringList& names, const QVector<QVector<float>>& rows);

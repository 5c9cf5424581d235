#pragma once

#include <QString>

class DataFileReader;

// Writes the comma-separated export of the reader's rows: a header line with the rows' names, then
// one line per value position with every row's value in fixed notation with ten decimals. Written
// a window at a time, so any length needs little memory; the file is replaced only once complete.
void writeResultsExport(const QString& path, DataFileReader& reader);

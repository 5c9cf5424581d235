#pragma once

class DataFileReader;
class QFileDevice;

// Writes the comma-separated export of the reader's rows to an open file: a header line with the
// rows' names, then one line per value position with every row's value in fixed notation with ten
// decimals. Written a window at a time, so any length needs little memory. False when a write
// failed; the caller decides whether the file replaces an earlier export.
bool writeResultsExport(QFileDevice& file, DataFileReader& reader);

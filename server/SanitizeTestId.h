#pragma once

#include <QString>

// Turns a test ID (or any text) into a file base name: drops blanks, commas, colons, semicolons,
// ampersands, asterisks, question marks, tildes, percent signs and both slashes, then every "..".
QString sanitizeTestId(const QString& id);

// False when the text holds a control character or an unpaired surrogate: such a name would not
// name the file it seems to (the system cuts a name at a NUL).
bool isSafeFileNameText(const QString& text);

// Why a sanitized test ID cannot name a new test's files inside the data folder, or nothing.
QString testIdProblem(const QString& sanitizedId);

#pragma once

#include <QString>

// Turns a test ID (or any text) into a file base name: drops blanks, commas, colons, semicolons,
// ampersands, asterisks, question marks, tildes, percent signs and both slashes, then every "..".
QString sanitizeTestId(const QString& id);

#pragma once

#include <QString>

// The running program file's version as "a.b.c.d", or empty when the file carries none.
QString programVersionString();

#pragma once

#include "TestFiles.h"

#include <QString>
#include <QVariantMap>

class computeResultsInterface;

// A recorded test's information map with its results: "Result" "OK" and what the analysis adds,
// or "Result" "FAIL" with the reason. A recording that failed (failure not empty) is not computed:
// its records are not the whole test. An exception of the analysis (memory that ran out too) fails
// the test instead of ending the program; the results the analysis had added by then are dropped.
QVariantMap computedTestInfo(computeResultsInterface* analysis, const TestFile& dataFile, const QVariantMap& info,
    const QString& failure);

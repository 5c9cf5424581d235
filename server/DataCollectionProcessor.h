#pragma once

#include <QString>

// Runs one test at a time: stillness wait, recording, stop rules, result computation and the
// test's files in the data folder.
class DataCollectionProcessor
{
public:
    // Creates the analyses; the test files live in dataDir.
    void initialize(const QString& dataDir);

    // Deletes result files older than the given number of days.
    void cleanOldResultFiles(int keepResultsAge);
};

/*
 * Turns a recorded test's information map into its results. withResults loads the rows from the
 * data file, checks their shape with dataProblem, then runs the analysis, which may add its own
 * keys. computedTestInfo wraps this in exception handlers, so a throwing analysis gives a FAIL map
 * built from the caller's unchanged info instead of ending the program.
 */
#include "ComputedTestInfo.h"

#include "ResultsStore.h"
#include "computeResultsInterface.h"

#include <exception>
#include <new>

namespace {

// Why the loaded rows cannot be computed, or nothing.
QString dataProblem(const QStringList& names, const QVector<QVector<float>>& data)
{
    if (names.isEmpty() || data.isEmpty())
        return QStringLiteral("No data collected");
    // For example, 3 channel names with 2 rows of values fail here.
    if (names.size() != data.size())
        return QStringLiteral("Inconsistent array sizes (channels=%1, values=%2)").arg(names.size()).arg(data.size());
    if (data.first().isEmpty())
        return QStringLiteral("No data collected");
    QString problem;
    // Each row is compared with the first row's length. The report names the last mismatching row,
    // so with rows 2 and 5 short it says @ 5.
    for (int row = 1; row < data.size(); ++row) {
        if (data[row].size() != data.first().size())
            problem = QStringLiteral("Inconsistent force data array size (expected %1, got %2 @ %3)")
                          .arg(data.first().size())
                          .arg(data[row].size())
                          .arg(row);
    }
    return problem;
}

// The information map with the test's results: "Result" "OK" and what the analysis adds, or
// "Result" "FAIL" with the reason.
QVariantMap withResults(computeResultsInterface* analysis, const TestFile& dataFile, QVariantMap info, QString failure)
{
    // A recording that failed is never computed: its records are not the whole test.
    QVector<QVector<float>> data;
    if (failure.isEmpty()) {
        QStringList names;
        data = ResultsStore::loadTestData(dataFile, info, names);
        failure = dataProblem(names, data);
    }
    if (!failure.isEmpty()) {
        info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
        info.insert(QStringLiteral("Reason"), failure);
        return info;
    }
    info.insert(QStringLiteral("Result"), QStringLiteral("OK"));
    // This drops a stale Reason carried in the stored info, so that it does not accompany OK.
    info.remove(QStringLiteral("Reason"));
    QString reason;
    // A null analysis leaves the result at OK. When the analysis fails, anything it had added to
    // info stays beside the FAIL.
    if (analysis && !analysis->computeResults(data, info, reason)) {
        info.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
        info.insert(QStringLiteral("Reason"), reason);
    }
    return info;
}

} // namespace

QVariantMap computedTestInfo(computeResultsInterface* analysis, const TestFile& dataFile, const QVariantMap& info,
    const QString& failure)
{
    QString reason;
    try {
        // info is taken by value in withResults, so after an exception the caller's map is still
        // as given and becomes the base of the FAIL map.
        return withResults(analysis, dataFile, info, failure);
    } catch (const std::bad_alloc&) {
        reason = QStringLiteral("The analysis ran out of memory");
    } catch (const std::exception& error) {
        reason = QStringLiteral("The analysis failed: %1").arg(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        reason = QStringLiteral("The analysis failed");
    }
    QVariantMap failed = info;
    failed.insert(QStringLiteral("Result"), QStringLiteral("FAIL"));
    failed.insert(QStringLiteral("Reason"), reason);
    return failed;
}


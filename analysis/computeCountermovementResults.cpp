/*
 * Reads the minimum force threshold from a test request, then after recording finds the jump's
 * phases with it, measures the vertical force over them, and reports the measures and the phase
 * search's body mass. setParameters stores the threshold that computeResults reads, so it must run
 * first for each test.
 */
#include "computeCountermovementResults.h"

#include "CountermovementMeasures.h"
#include "CountermovementPhases.h"
#include "TestTypes.h"

namespace {
const QString thresholdKey = QStringLiteral("MinForceThreshold");
}

int computeCountermovementResults::testType() const
{
    return CountermovementTest;
}

bool computeCountermovementResults::setParameters(const QVariantMap& request, QVariantMap& parameters, QString&)
{
    // Reset first, so a request without a number does not keep the previous test's threshold.
    minForceThreshold = defaultMinForceThreshold;
    bool isNumber = false;
    const double requested = request.value(thresholdKey).toDouble(&isNumber);
    if (isNumber)
        minForceThreshold = requested;
    parameters.insert(thresholdKey, minForceThreshold);
    return true;
}

bool computeCountermovementResults::checkLiveSample(const PlateSample&)
{
    return true;
}

bool computeCountermovementResults::computeResults(ChannelData& data, QVariantMap& results, QString& reason)
{
    CountermovementPhases phases;
    if (!findCountermovementPhases(data, minForceThreshold, phases, reason))
        return false;
    QVariantMap measures;
    if (!computeCountermovementMeasures(data[RowFZ], phases, measures, reason))
        return false;
    results.insert(QStringLiteral("Countermovement"), measures);
    results.insert(QStringLiteral("WeightKG"), phases.mass);
    return true;
}

/*
 * Accepts every request and sample and adds no result keys, so recording ends only by the
 * processor's own rules.
 */
#include "computeRawResults.h"

#include "TestTypes.h"

int computeRawResults::testType() const
{
    return RawTest;
}

bool computeRawResults::setParameters(const QVariantMap&, QVariantMap&, QString&)
{
    return true;
}

bool computeRawResults::checkLiveSample(const PlateSample&)
{
    return true;
}

bool computeRawResults::computeResults(ChannelData&, QVariantMap&, QString&)
{
    return true;
}
